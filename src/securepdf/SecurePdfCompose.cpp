/*
 * Builds one MIME message for a secure-PDF job in a buffer output. The job's sender, subject,
 * recipients, bodies, extra headers and document paths are converted from UTF-8 to UTF-16 and
 * handed to a composer, which then composes. ExtraHeaders and TrackingImage both take the message
 * identifier of the copy, so each copy differs in its Message-ID, X-KOVA-MsgID and tracking image.
 * When composing fails, the composer's error messages are joined into one string.
 */
#include "securepdf/SecurePdfCompose.h"

#include <vector>

#include "mime/charset/Charset.h"
#include "mime/compose/MimeBufferOutput.h"
#include "mime/compose/MimeComposer.h"

namespace {

using mime::WideFromUtf8;
namespace property = mime_property;

constexpr int kBase64 = 0;
constexpr int kQuotedPrintable = 1;

// Header recipients are To entries first, then Cc entries, each list in job order.
std::vector<CMimeRecipient> Recipients(const CSecurePdfJob& job) {
    std::vector<CMimeRecipient> recipients;
    for (const CPdatAddress& item : job.to)
        recipients.push_back(
            {WideFromUtf8(item.name), WideFromUtf8(item.address), CMimeRecipient::kTo});
    for (const CPdatAddress& item : job.cc)
        recipients.push_back(
            {WideFromUtf8(item.name), WideFromUtf8(item.address), CMimeRecipient::kCc});
    // Bcc recipients are in the envelope only.
    return recipients;
}

CMimeHeaderList ExtraHeaders(const CSecurePdfJob& job, const std::string& messageId) {
    CMimeHeaderList headers;
    // Priority "3" writes no X-Priority header; any other value, even an empty one, is written as
    // it stands.
    if (job.priority != "3") headers.emplace_back(u"X-Priority", WideFromUtf8(job.priority));
    headers.emplace_back(u"Message-ID", WideFromUtf8("<" + messageId + "@kovaziruzo4>"));
    headers.emplace_back(u"X-KOVA-MsgID", WideFromUtf8(messageId));
    // Job headers follow the identity headers in job order, and the campaign header comes last.
    for (const auto& [name, value] : job.headers)
        headers.emplace_back(WideFromUtf8(name), WideFromUtf8(value));
    if (!job.campaignId.empty())
        headers.emplace_back(u"X-KOVA-Campaign", WideFromUtf8(job.campaignId));
    return headers;
}

// Sets the body properties; the HTML flag they call for.
int SetBodies(const CSecurePdfJob& job, CMimeInput& properties) {
    if (!job.bodyHtml.empty()) {
        properties.Set(std::u16string(property::kBodyText), WideFromUtf8(job.bodyHtml));
        // The plain text becomes the alternative part only when it is not empty.
        if (!job.bodyText.empty())
            properties.Set(std::u16string(property::kBodyTextAlter), WideFromUtf8(job.bodyText));
        return 1;
    }
    // Without HTML the text body is set even when it is empty, and the flag is 0.
    properties.Set(std::u16string(property::kBodyText), WideFromUtf8(job.bodyText));
    return 0;
}

std::vector<CMimeAttachment> Attachments(const CSecurePdfJob& job, const std::string& folder) {
    std::vector<CMimeAttachment> attachments;
    for (const CPdfDocument& document : job.documents) {
        CMimeAttachment attachment;
        attachment.displayName = WideFromUtf8(document.fileName);
        // The encrypted file wins over the plain PDF when the converter made one; the display name
        // stays the document's own file name.
        const std::string& file =
            document.encryptedName.empty() ? document.pdfName : document.encryptedName;
        attachment.sourcePath = WideFromUtf8(folder + "/" + file);
        attachments.push_back(std::move(attachment));
    }
    return attachments;
}

}  // namespace

std::string TrackingImage(const CSecurePdfJob& job, const std::string& messageId) {
    if (job.traceUrl.empty() || job.campaignId.empty()) return {};
    // A URL that already has a query (a "?" after its first character) gets "&" instead.
    const char joint = job.traceUrl.find('?', 1) != std::string::npos ? '&' : '?';
    return "\n<img alt=\"trace\" src=\"" + job.traceUrl + joint + "campaign=" + job.campaignId +
           "&msgid=" + messageId + "\">";
}

bool ComposeSecurePdfMessage(const CSecurePdfJob& job, const std::string& messageId,
                             const std::string& workFolder, CMimeBufferOutput& output,
                             std::string& error) {
    CMimeComposer composer;
    // An empty charset leaves the composer's own default.
    if (!job.charset.empty()) composer.SetCharset(WideFromUtf8(job.charset));
    // Only the exact string "base64" selects base64; any other value, including an empty one,
    // gives quoted-printable.
    composer.SetBodyEncoding(job.encoding == "base64" ? kBase64 : kQuotedPrintable);

    CMimeInput properties;
    properties.Set(std::u16string(property::kFromName), WideFromUtf8(job.fromName));
    properties.Set(std::u16string(property::kFromAddr), WideFromUtf8(job.fromAddress));
    if (!job.replyTo.empty())
        properties.Set(std::u16string(property::kReplyTo), WideFromUtf8(job.replyTo));
    properties.Set(std::u16string(property::kSubject), WideFromUtf8(job.subject));
    const CMimeHeaderList headers = ExtraHeaders(job, messageId);
    composer.SetHtml(SetBodies(job, properties));
    const std::string image = TrackingImage(job, messageId);
    // The image goes after the bodies as the post-body property, so it is set only when a trace
    // URL and a campaign exist.
    if (!image.empty()) properties.Set(std::u16string(property::kPostBody), WideFromUtf8(image));

    const std::vector<CMimeRecipient> recipients = Recipients(job);
    const std::vector<CMimeAttachment> attachments = Attachments(job, workFolder);
    // No related parts: the message has no inline resources.
    const std::vector<CMimeAttachment> related;
    std::vector<CMimeError> errors;
    composer.SetInputs(recipients, properties, attachments, related, headers, output, errors);
    if (composer.Compose()) return true;
    // The composer fills errors during Compose; two entries "a" and "b" give the error "a; b".
    error.clear();
    for (const CMimeError& entry : errors) {
        if (!error.empty()) error += "; ";
        error += mime::ToAnsi(entry.message);
    }
    return false;
}
