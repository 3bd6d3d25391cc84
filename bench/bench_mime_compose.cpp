// Measures the message composer on a typical marketing message: a 20 KB HTML body with its
// plain-text alternative and one 100 KB attachment, in UTF-8 with a non-ASCII subject and
// sender name, composed into a memory buffer that starts at 2,048 bytes as the database
// mail path's does. Prints messages/s and MB/s of composed output for base64 bodies (the
// database mail path) and quoted-printable bodies (the secure-PDF mail path).
//
//   bench_mime_compose [--seconds S]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mime/charset/Charset.h"
#include "mime/compose/BodyEncoding.h"
#include "mime/compose/MimeBufferOutput.h"
#include "mime/compose/MimeComposer.h"

namespace {

std::u16string Html(size_t size) {
    std::u16string html = u"<html><body><h1>Angebote der Woche – nur für Sie</h1>\n";
    // Counts are in UTF-16 code units, not bytes: paragraphs are appended until the string reaches
    // size - 20, it is cut to size - 16 (possibly mid-paragraph) and the 15-unit closing tag is
    // added. For 20 * 1024 the loop stops at 20,460 or more, the cut leaves 20,464, and the result
    // has 20,479 units.
    for (int n = 0; html.size() < size - 20; ++n)
        html += u"<p class=\"offer\">Artikel " + mime::WideFromUtf8(std::to_string(n)) +
                u": Qualität zum günstigen Preis, jetzt bestellen = sparen!</p>\n";
    html.resize(size - 16);
    return html + u"</body></html>\n";
}

// Everything from a '<' through the next '>' is dropped and all other characters, newlines
// included, are kept, so "<p>Hi</p>\n" becomes "Hi\n".
std::u16string PlainText(const std::u16string& html) {
    std::u16string text;
    bool inTag = false;
    for (char16_t c : html) {
        if (c == u'<') inTag = true;
        if (!inTag) text += c;
        if (c == u'>') inTag = false;
    }
    return text;
}

// The bytes come from a linear congruential generator with a fixed seed, so every run composes the
// same attachment; unsigned arithmetic wraps modulo 2^32, and each byte is the low 8 bits of state
// >> 16.
std::string Attachment(size_t size) {
    std::string bytes(size, '\0');
    unsigned state = 12345;
    for (char& b : bytes) {
        state = state * 1103515245 + 12345;
        b = static_cast<char>(state >> 16);
    }
    return bytes;
}

// messageBytes is the length of the last message composed, reported as the typical message size.
struct Result {
    double messagesPerSecond;
    double megabytesPerSecond;
    size_t messageBytes;
};

Result Run(int bodyEncoding, double seconds) {
    // The inputs are built once outside the timed loop; only composing is measured.
    const std::u16string html = Html(20 * 1024);
    const std::u16string text = PlainText(html);
    const std::string data = Attachment(100 * 1024);
    std::vector<CMimeRecipient> recipients{{u"Jürgen Müller", u"juergen@example.de", 0}};
    CMimeInput properties;
    properties.Set(u"FromName", u"Kaufhaus Nord – Angebote");
    properties.Set(u"FromAddr", u"angebote@example.de");
    properties.Set(u"Subject", u"Ihre Angebote der Woche: bis zu 30 % günstiger");
    properties.Set(u"BodyText", html);
    properties.Set(u"BodyTextAlter", text);
    CMimeAttachment attachment;
    attachment.displayName = u"Prospekt Dezember.pdf";
    // The attachment points into data without owning it, so data must outlive every Compose call;
    // it lives until Run returns.
    attachment.data = data.data();
    attachment.size = data.size();
    std::vector<CMimeAttachment> attachments{attachment}, related;
    CMimeHeaderList extra{{u"Message-ID", u"<0f8fad5b-d9cb-469f-a165-70867728950e@kovaziruzo4>"}};

    size_t messages = 0, bytes = 0, messageBytes = 0;
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    while (elapsed < seconds) {
        // Each pass makes a new buffer, error list and composer, so their setup and the buffer's
        // growth from 2,048 bytes are part of every measured message.
        CMimeBufferOutput output(2048);
        std::vector<CMimeError> errors;
        CMimeComposer composer;
        composer.SetCharset(u"utf-8");
        composer.SetHtml(1);
        composer.SetBodyEncoding(bodyEncoding);
        composer.SetInputs(recipients, properties, attachments, related, extra, output, errors);
        // A failure stops the program with status 1 without printing the collected errors.
        if (!composer.Compose()) {
            fprintf(stderr, "composing failed\n");
            exit(1);
        }
        ++messages;
        bytes += output.Length();
        messageBytes = output.Length();
        // The time is checked after each message, so the loop ends with the first message that
        // passes the limit, and the rates below divide by this measured time rather than by
        // seconds.
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // MB here is 10^6 bytes.
    return {messages / elapsed, bytes / elapsed / 1e6, messageBytes};
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 5;
    // Arguments are read in pairs; anything other than --seconds is skipped, as is a trailing flag
    // with no value.
    for (int i = 1; i + 1 < argc; i += 2)
        if (strcmp(argv[i], "--seconds") == 0) seconds = atof(argv[i + 1]);
    printf("composing HTML 20 KB + text alternative + 100 KB attachment, %.0f s each\n", seconds);
    // Each encoding gets its own full run of seconds, base64 first.
    for (int encoding : {mime::kEncodingBase64, mime::kEncodingQuotedPrintable}) {
        Result r = Run(encoding, seconds);
        printf("%-17s message %zu bytes: %.0f messages/s, %.1f MB/s\n",
               encoding == mime::kEncodingBase64 ? "base64:" : "quoted-printable:", r.messageBytes,
               r.messagesPerSecond, r.megabytesPerSecond);
    }
    return 0;
}
