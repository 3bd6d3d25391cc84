#pragma once
// Messages described once and composed by two users: the golden test compares the golden
// ones byte for byte with the files in golden/, and the program compose_samples writes all
// of them, with what each must contain, for the parse-back test in Python.
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mime/charset/Charset.h"
#include "mime/charset/HeaderText.h"
#include "mime/compose/BodyEncoding.h"
#include "mime/compose/MimeBufferOutput.h"
#include "mime/compose/MimeComposer.h"

namespace composesamples {

using mime::ToAnsi;

// 2024-12-04 08:13:20 UTC; the samples are composed with TZ set to kZone (UTC+9).
constexpr std::time_t kFixedTime = 1733300000;
constexpr int kFixedProcessId = 4321;
constexpr const char* kZone = "KST-9";

// Sets TZ for the lifetime of the object and restores it afterwards.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        const char* old = getenv("TZ");
        m_had = old != nullptr;
        if (m_had) m_old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (m_had) {
            setenv("TZ", m_old.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    bool m_had = false;
    std::string m_old;
};

// A clock, process id and boundary counter that give the same bytes on every run: the
// counter starts at 1 for each environment made here.
inline CMimeComposeEnvironment FixedEnvironment() {
    auto counter = std::make_shared<int>(0);
    return {[] { return kFixedTime; }, [] { return kFixedProcessId; },
            [counter] { return ++*counter; }};
}

struct Attachment {
    CMimeAttachment entry;            // data is pointed at `data` when composing
    std::optional<std::string> data;  // absent: the file at entry.sourcePath
    std::string expectedType;         // content type the message must show (lower case)
    std::string fileBytes;            // for a file attachment: what the file holds
};

struct Sample {
    std::string name;
    bool golden = false;
    std::u16string charset = u"iso-8859-1";
    int html = 0;
    int bodyEncoding = mime::kEncodingBase64;
    int recipientLimit = CMimeComposer::kDefaultRecipientLimit;
    std::vector<CMimeRecipient> recipients;
    CMimeInput properties;
    std::vector<Attachment> attachments;
    std::vector<Attachment> related;
    CMimeHeaderList extraHeaders;
    // For the parse-back check: whether the address headers are to be compared, and header
    // names that must not appear.
    bool checkAddresses = true;
    std::vector<std::string> forbiddenHeaders;
    // A description the composer must refuse: the message of its first error. Empty: the
    // message must compose without errors.
    std::u16string refusal;
    // What the composer must note about a good message.
    std::vector<std::string> warnings;
};

struct Composed {
    std::string message;
    std::vector<CMimeError> errors;
    std::vector<std::string> warnings;
};

inline std::vector<CMimeAttachment> Entries(const std::vector<Attachment>& items) {
    std::vector<CMimeAttachment> entries;
    for (const Attachment& a : items) {
        CMimeAttachment e = a.entry;
        if (a.data) {
            e.data = a.data->data();
            e.size = a.data->size();
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

inline Composed Compose(const Sample& s, CMimeComposeEnvironment environment) {
    Composed result;
    std::vector<CMimeAttachment> attachments = Entries(s.attachments);
    std::vector<CMimeAttachment> related = Entries(s.related);
    CMimeBufferOutput output(2048);
    CMimeComposer composer;
    composer.SetCharset(s.charset);
    composer.SetHtml(s.html);
    composer.SetBodyEncoding(s.bodyEncoding);
    composer.SetRecipientLimit(s.recipientLimit);
    composer.SetEnvironment(std::move(environment));
    composer.SetInputs(s.recipients, s.properties, attachments, related, s.extraHeaders, output,
                       result.errors);
    composer.Compose();
    result.message.assign(output.Data(), output.Length());
    result.warnings = composer.Warnings();
    return result;
}

inline Attachment DataAttachment(std::u16string name, std::string data, std::string type,
                                 std::u16string contentType = u"") {
    Attachment a;
    a.entry.displayName = std::move(name);
    a.entry.contentType = std::move(contentType);
    a.data = std::move(data);
    a.expectedType = std::move(type);
    return a;
}

// A few bytes of every value, NUL and CR LF included, as binary attachments carry.
inline std::string BinaryBytes(size_t n) {
    std::string bytes;
    for (size_t i = 0; i < n; ++i) bytes += static_cast<char>((i * 37 + 11) % 256);
    return bytes;
}

// ---- Golden messages: each shows something the others do not ----

inline std::vector<Sample> GoldenSamples() {
    std::vector<Sample> out;
    {
        // A single plain-text part in 8bit: no boundary and no preamble, the Date from the
        // clock, To and Cc lists, an extra header, bare LF line ends made CR LF.
        Sample s;
        s.name = "plain_8bit";
        s.golden = true;
        s.charset = u"us-ascii";
        s.bodyEncoding = mime::kEncoding8bit;
        s.properties.Set(u"FromName", u"Sales Team");
        s.properties.Set(u"FromAddr", u"sales@example.com");
        s.properties.Set(u"Subject", u"Monthly report");
        s.properties.Set(u"BodyText", u"Hello,\nthe monthly report is ready.\n\nRegards\n");
        s.recipients = {{u"Kim Lee", u"kim@example.com", CMimeRecipient::kTo},
                        {u"", u"park@example.org", CMimeRecipient::kTo},
                        {u"Choi", u"choi@example.net", CMimeRecipient::kCc}};
        s.extraHeaders = {{u"X-KOVA-Campaign", u"{63E3F849-267F-4b6b-BC6E-496295D789B3}"}};
        out.push_back(std::move(s));
    }
    {
        // HTML with its text alternative in quoted-printable: a subject of 17 non-ASCII
        // units in two encoded words, a given Date, Reply-To from the property, soft line
        // breaks, escapes and a space right after a soft break.
        Sample s;
        s.name = "alternative_qp";
        s.golden = true;
        s.charset = u"utf-8";
        s.html = 1;
        s.bodyEncoding = mime::kEncodingQuotedPrintable;
        s.properties.Set(u"Date", u"Wed, 4 Dec 2024 17:13:20 +0900");
        s.properties.Set(u"FromName", u"Отдел продаж");
        s.properties.Set(u"FromAddr", u"sales@example.com");
        s.properties.Set(u"Subject", u"Ежемесячный отчёт");
        s.properties.Set(u"ReplyTo", u"replies@example.com");
        s.properties.Set(u"BodyText",
                         u"<html><body><p style=\"color:#336699\">Здравствуйте! Ваш отчёт за "
                         u"ноябрь готов.</p>\r\n<p>123456789012345678901234567890123456789012345"
                         u"6789012345678901234567890 tail</p></body></html>");
        s.properties.Set(u"BodyTextAlter",
                         u"Здравствуйте!\r\nВаш отчёт за ноябрь готов. 1 + 1 = 2.\r\n");
        s.recipients = {{u"Ivan", u"ivan@example.com", CMimeRecipient::kTo}};
        out.push_back(std::move(s));
    }
    {
        // multipart/mixed holding a nested alternative and one attachment, all in base64:
        // a non-ASCII display name as one encoded word, a non-ASCII file name, the content
        // type of .pdf from the system table.
        Sample s;
        s.name = "mixed_base64";
        s.golden = true;
        s.charset = u"utf-8";
        s.html = 1;
        s.bodyEncoding = mime::kEncodingBase64;
        s.properties.Set(u"Date", u"Wed, 4 Dec 2024 17:13:20 +0900");
        s.properties.Set(u"FromAddr", u"billing@example.com");
        s.properties.Set(u"Subject", u"Your invoice");
        s.properties.Set(u"BodyText", u"<p>Invoice attached: 분기 보고서</p>");
        s.properties.Set(u"BodyTextAlter", u"Invoice attached: 분기 보고서\r\n");
        s.recipients = {{u"김민수", u"minsu@example.kr", CMimeRecipient::kTo},
                        {u"Lee Jae", u"jae@example.kr", CMimeRecipient::kTo}};
        s.attachments.push_back(DataAttachment(
            u"분기 보고서.pdf", "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<<>>\nendobj\n%%EOF\n",
            "application/pdf"));
        s.extraHeaders = {{u"X-Priority", u"1"}};
        out.push_back(std::move(s));
    }
    {
        // multipart/related: the alternative nested inside it, the image's source path in
        // the HTML replaced by its cid: reference, an inline related part without a file
        // name, PostBody after every body, 8bit bodies.
        Sample s;
        s.name = "related_cid";
        s.golden = true;
        s.charset = u"iso-8859-1";
        s.html = 1;
        s.bodyEncoding = mime::kEncoding8bit;
        s.properties.Set(u"Date", u"Wed, 4 Dec 2024 17:13:20 +0900");
        s.properties.Set(u"FromName", u"Café Lumière");
        s.properties.Set(u"FromAddr", u"news@example.fr");
        s.properties.Set(u"Subject", u"Nouveautés de décembre");
        s.properties.Set(u"BodyText",
                         u"<p><img src=\"images/logo.png\"> Bonjour à tous</p>\n"
                         u"<p><img src=\"images/logo.png\" alt=\"logo\"></p>");
        s.properties.Set(u"BodyTextAlter", u"Bonjour à tous");
        s.properties.Set(u"PostBody", u"\n<img alt=\"trace\" src=\"https://t.example.com/o\">");
        s.recipients = {{u"Zoé", u"zoe@example.fr", CMimeRecipient::kTo}};
        const char png[] = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\x01";
        Attachment logo = DataAttachment(u"logo.png", std::string(png, sizeof png - 1), "image/png",
                                         u"image/png");
        logo.entry.sourcePath = u"images/logo.png";
        logo.entry.contentId = u"logo@kova";
        logo.entry.disposition = CMimeAttachment::kInline;
        s.related.push_back(std::move(logo));
        out.push_back(std::move(s));
    }
    {
        // An HTML message with an attachment but no alternative: the nested alternative
        // starts with an empty plain-text part. The attachment is 8bit text whose content
        // type comes from .txt, with an extra Content-Type parameter line.
        Sample s;
        s.name = "html_attachment_no_alt";
        s.golden = true;
        s.charset = u"windows-1252";
        s.html = 1;
        s.bodyEncoding = mime::kEncodingQuotedPrintable;
        s.properties.Set(u"Date", u"Wed, 4 Dec 2024 17:13:20 +0900");
        s.properties.Set(u"FromAddr", u"notes@example.com");
        s.properties.Set(u"Subject", u"Notes");
        s.properties.Set(u"BodyText", u"<p>See the notes \u2013 attached.</p>");
        s.recipients = {{u"", u"team@example.com", CMimeRecipient::kTo}};
        Attachment notes =
            DataAttachment(u"notes.txt", "line one\nline two\r\nline three\n", "text/plain");
        notes.entry.transferEncoding = CMimeAttachment::k8bit;
        notes.entry.extraParameter = u"charset=\"us-ascii\";";
        s.attachments.push_back(std::move(notes));
        out.push_back(std::move(s));
    }
    {
        // A delivery-status report: multipart/report, the status part in 8bit without a
        // disposition, the original message as message/rfc822 (8bit by its type, from .eml).
        Sample s;
        s.name = "delivery_report";
        s.golden = true;
        s.charset = u"us-ascii";
        s.bodyEncoding = mime::kEncodingQuotedPrintable;
        s.properties.Set(u"Date", u"Wed, 4 Dec 2024 17:13:20 +0900");
        s.properties.Set(u"FromName", u"Mail Delivery System");
        s.properties.Set(u"FromAddr", u"mailer-daemon@example.com");
        s.properties.Set(u"Subject", u"Undelivered Mail Returned to Sender");
        s.properties.Set(u"BodyText", u"Your message could not be delivered.\n");
        s.recipients = {{u"", u"sender@example.com", CMimeRecipient::kTo}};
        Attachment status = DataAttachment(
            u"status.dat",
            "Reporting-MTA: dns; mail.example.com\n\nFinal-Recipient: rfc822; gone@example.org\n"
            "Action: failed\nStatus: 5.1.1\n",
            "message/delivery-status", u"message/delivery-status");
        status.entry.transferEncoding = CMimeAttachment::k8bit;
        status.entry.disposition = CMimeAttachment::kNoDisposition;
        s.attachments.push_back(std::move(status));
        Attachment original = DataAttachment(
            u"original.eml", "From: <sender@example.com>\nSubject: Hello\n\nHi there\n",
            "message/rfc822");
        original.entry.disposition = CMimeAttachment::kInline;
        s.attachments.push_back(std::move(original));
        out.push_back(std::move(s));
    }
    return out;
}

// ---- Generated messages for the parse-back check ----

// A text each charset of the table can hold, in the script the charset is made for.
inline std::u16string SampleTextFor(std::u16string_view charset) {
    struct Row {
        std::u16string_view names;  // '|' between names
        std::u16string_view text;
    };
    static const Row rows[] = {
        {u"utf-7|utf-8", u"Grüße, Привет, 日本語 \U0001F600"},
        {u"iso-2022-jp|euc-jp|shift_jis|x-mac-japanese", u"日本語のメール件名です"},
        {u"iso-2022-kr|euc-kr|ks_c_5601-1987|x-mac-korean", u"한국어 메일 제목입니다"},
        {u"euc-cn|gb2312|hz-gb-2312|x-mac-chinesesimp", u"中文邮件主题"},
        {u"big5|x-Chinese-CNS|x-Chinese-Eten|x-mac-chinesetrad", u"中文郵件主題"},
        {u"iso-8859-6|windows-1256", u"مرحبا بالعالم"},
        {u"iso-8859-4|windows-1257", u"Ąčęėįšųūž latviešu"},
        {u"iso-8859-2|windows-1250", u"Zażółć gęślą jaźń"},
        {u"iso-8859-5|koi8-r|windows-1251", u"Привет, мир"},
        {u"koi8-u", u"Привіт, світ"},
        {u"iso-8859-7|windows-1253", u"Καλημέρα κόσμε"},
        {u"windows-1255", u"שלום עולם"},
        {u"iso-8859-3", u"Ĉu ĝi ŝanĝiĝas? Ħ"},
        {u"iso-8859-15", u"Prix : 100 € œuvre"},
        {u"windows-874", u"สวัสดีครับ"},
        {u"iso-8859-9|windows-1254", u"Türkçe ğüşıöç İ"},
        {u"windows-1258", u"Tiếng Việt có dấu"},
        {u"iso-8859-1", u"Café déjà vu, naïve"},
        {u"windows-1252", u"Café déjà vu \u2014 naïve"},
        {u"us-ascii|ascii|us", u"Plain ASCII text"},
    };
    for (const Row& row : rows) {
        std::u16string_view names = row.names;
        for (size_t start = 0; start <= names.size();) {
            size_t bar = names.find(u'|', start);
            if (bar == std::u16string_view::npos) bar = names.size();
            if (names.substr(start, bar - start) == charset) return std::u16string(row.text);
            start = bar + 1;
        }
    }
    return {};
}

inline std::vector<Sample> TableSamples(const std::string& folder) {
    std::vector<Sample> out;
    // One message per charset of the table that converts here: its text in the sender's
    // name, the subject, a display name, both bodies and an attachment's name; the body
    // encodings take turns.
    int index = 0;
    for (const mime::CharsetTableEntry& entry : mime::CharsetTable()) {
        if (mime::IconvNameOfCodePage(entry.codePage) == nullptr) continue;
        const std::u16string text = SampleTextFor(entry.name);
        Sample s;
        s.name = "charset_" + ToAnsi(entry.name);
        s.charset = std::u16string(entry.name);
        s.html = 1;
        s.bodyEncoding = index++ % 3;
        s.properties.Set(u"FromName", text);
        s.properties.Set(u"FromAddr", u"sender@example.com");
        s.properties.Set(u"Subject", text + u" " + text);
        s.properties.Set(u"BodyText", u"<p>" + text + u"</p>\r\n<p>" + text + u"</p>");
        s.properties.Set(u"BodyTextAlter", text + u"\r\n" + text + u"\r\n");
        s.recipients = {{text, u"rcpt@example.com", CMimeRecipient::kTo}};
        s.attachments.push_back(
            DataAttachment(text + u".bin", BinaryBytes(300), "application/octet-stream"));
        out.push_back(std::move(s));
    }
    {
        // More addresses than the limit lets into one list; names plain, non-ASCII and empty.
        Sample s;
        s.name = "long_address_lists";
        s.charset = u"utf-8";
        s.properties.Set(u"FromAddr", u"list@example.com");
        s.properties.Set(u"Subject", u"Many recipients");
        s.properties.Set(u"BodyText", u"Hello all\r\n");
        for (int i = 0; i < 1005; ++i) {
            std::u16string n = mime::WideFromUtf8(std::to_string(i));
            std::u16string name = i % 3 == 0 ? u"" : i % 3 == 1 ? u"Member " + n : u"Участник " + n;
            s.recipients.push_back({name, u"m" + n + u"@example.com", CMimeRecipient::kTo});
        }
        s.recipients.push_back({u"Copy One", u"cc1@example.com", CMimeRecipient::kCc});
        s.recipients.push_back({u"Копия", u"cc2@example.com", CMimeRecipient::kCc});
        s.recipients.push_back({u"Answers", u"ra@example.com", CMimeRecipient::kReplyTo});
        s.recipients.push_back({u"", u"rb@example.com", CMimeRecipient::kReplyTo});
        out.push_back(std::move(s));
    }
    {
        // Attachments of several types, from data and from a file, base64 and 8bit.
        Sample s;
        s.name = "attachment_types";
        s.charset = u"utf-8";
        s.bodyEncoding = mime::kEncodingQuotedPrintable;
        s.properties.Set(u"FromName", u"Files");
        s.properties.Set(u"FromAddr", u"files@example.com");
        s.properties.Set(u"Subject", u"Several attachments");
        s.properties.Set(u"BodyText", u"See the attachments.\n");
        s.recipients = {{u"", u"rcpt@example.com", CMimeRecipient::kTo}};
        s.attachments.push_back(
            DataAttachment(u"report.pdf", BinaryBytes(1000), "application/pdf"));
        s.attachments.push_back(DataAttachment(u"chart.PNG", BinaryBytes(57), "image/png"));
        s.attachments.push_back(DataAttachment(u"table.csv", "a,b\r\n1,2\r\n", "text/csv"));
        s.attachments.push_back(DataAttachment(u"archive.zip", BinaryBytes(2), "application/zip"));
        s.attachments.push_back(
            DataAttachment(u"data.kovabin", BinaryBytes(1), "application/octet-stream"));
        s.attachments.push_back(DataAttachment(u"no extension", "", "application/octet-stream"));
        Attachment eightBit =
            DataAttachment(u"cut.txt", std::string("before NUL\nline\0after", 21), "text/plain");
        eightBit.entry.transferEncoding = CMimeAttachment::k8bit;
        s.attachments.push_back(std::move(eightBit));
        Attachment fromFile;
        fromFile.entry.displayName = u"Jahresübersicht 2024.xml";
        fromFile.entry.contentType = u"application/xml";
        fromFile.entry.sourcePath = mime::WideFromUtf8(folder + "/attachment-source.xml");
        fromFile.expectedType = "application/xml";
        fromFile.fileBytes = "<?xml version=\"1.0\"?>\n<r>Übersicht</r>\n" + BinaryBytes(200);
        s.attachments.push_back(std::move(fromFile));
        out.push_back(std::move(s));
    }
    {
        // Header text beyond the basic plane and longer than two encoded words.
        Sample s;
        s.name = "long_subject_surrogates";
        s.charset = u"UTF-8";
        s.bodyEncoding = mime::kEncoding8bit;
        s.properties.Set(u"FromName", u"\U0001F4E8 Newsletter \U0001F4E8");
        s.properties.Set(u"FromAddr", u"news@example.com");
        s.properties.Set(u"Subject",
                         u"Fünfzehn Zeichen\U0001F600\U0001F600 und noch viel mehr "
                         u"Text über vierzig Zeichen hinaus \U0001F389");
        s.properties.Set(u"BodyText", u"Body \U0001F600\n");
        s.recipients = {{u"Jürgen \U0001F600", u"j@example.de", CMimeRecipient::kTo}};
        out.push_back(std::move(s));
    }
    {
        // CR and LF in every kind of value a caller gives: none may start a header line.
        Sample s;
        s.name = "header_injection";
        s.charset = u"utf-8";
        s.bodyEncoding = mime::kEncoding8bit;
        s.properties.Set(u"FromName", u"Evil\r\nBcc: from@evil.example");
        s.properties.Set(u"FromAddr", u"a@example.com>\r\nBcc: addr@evil.example");
        s.properties.Set(u"Subject", u"Hi\r\nBcc: subject@evil.example\nX-Injected: 1");
        s.properties.Set(u"BodyText", u"Body\r\n");
        s.recipients = {{u"Name\r\nBcc: rcpt@evil.example", u"r@example.com", CMimeRecipient::kTo}};
        s.checkAddresses = false;
        s.forbiddenHeaders = {"Bcc", "X-Injected"};
        Attachment file = DataAttachment(u"a.txt\r\nBcc: file@evil.example", "x", "text/plain",
                                         u"text/plain\r\nBcc: type@evil.example");
        s.attachments.push_back(std::move(file));
        // The type stays on its line; the parser reads the whole of it as the type.
        s.attachments.back().expectedType = "text/plain  bcc: type@evil.example";
        out.push_back(std::move(s));
    }
    {
        // A plain-text message whose alternative carries headers of the caller's making.
        Sample s;
        s.name = "plain_alternative_given_headers";
        s.charset = u"iso-8859-2";
        s.bodyEncoding = mime::kEncodingQuotedPrintable;
        s.properties.Set(u"FromAddr", u"plain@example.com");
        s.properties.Set(u"Subject", u"Zażółć");
        s.properties.Set(u"BodyText", u"Zażółć gęślą jaźń\n");
        s.properties.Set(u"BodyTextAlter", u"<bold>Zażółć</bold>\n");
        s.properties.Set(u"BodyTextAlterContentType",
                         u"Content-Type: text/enriched;\r\n\tcharset=\"iso-8859-2\"\r\n");
        s.recipients = {{u"Łukasz", u"l@example.pl", CMimeRecipient::kTo}};
        out.push_back(std::move(s));
    }
    {
        // HTML with related items and an attachment: mixed, holding related, holding the
        // alternative.
        Sample s;
        s.name = "related_inside_mixed";
        s.charset = u"utf-8";
        s.html = 1;
        s.bodyEncoding = mime::kEncodingBase64;
        s.properties.Set(u"FromAddr", u"shop@example.com");
        s.properties.Set(u"Subject", u"Angebote der Woche");
        s.properties.Set(u"BodyText", u"<img src=\"a.gif\"><img src=\"b.jpg\"><img src=\"a.gif\">");
        s.properties.Set(u"BodyTextAlter", u"Angebote");
        s.recipients = {{u"", u"k@example.de", CMimeRecipient::kTo}};
        for (const char16_t* path : {u"a.gif", u"b.jpg"}) {
            Attachment item =
                DataAttachment(path, BinaryBytes(40), path[0] == u'a' ? "image/gif" : "image/jpeg");
            item.entry.sourcePath = path;
            item.entry.contentId = std::u16string(path) + u"@shop";
            item.entry.disposition =
                path[0] == u'a' ? CMimeAttachment::kInline : CMimeAttachment::kAttachment;
            s.related.push_back(std::move(item));
        }
        s.attachments.push_back(
            DataAttachment(u"Prospekt.pdf", BinaryBytes(500), "application/pdf"));
        out.push_back(std::move(s));
    }
    return out;
}

// ---- Hostile descriptions: each composes into a message that reads back as given, or is
// refused with its reason ----

inline Sample HostileBase(std::string name) {
    Sample s;
    s.name = "hostile_" + std::move(name);
    s.charset = u"utf-8";
    s.bodyEncoding = mime::kEncoding8bit;
    s.properties.Set(u"FromName", u"Shop");
    s.properties.Set(u"FromAddr", u"shop@example.com");
    s.properties.Set(u"Subject", u"Offers");
    s.properties.Set(u"BodyText", u"Hello\r\n");
    s.recipients = {{u"Customer", u"customer@example.com", CMimeRecipient::kTo}};
    return s;
}

// ASCII words with blanks between them, as long as asked.
inline std::u16string Words(size_t length, std::u16string_view word = u"offer") {
    std::u16string text;
    for (size_t i = 0; text.size() < length; ++i)
        text += std::u16string(word) + mime::WideFromUtf8(std::to_string(i)) + u" ";
    text.resize(length);
    if (text.back() == u' ') text.back() = u'x';
    return text;
}

inline std::vector<Sample> HostileSamples() {
    std::vector<Sample> out;
    {
        // Quotes, backslashes, commas and whole addresses inside display names and file
        // names: each stays one name of one mailbox or one file.
        Sample s = HostileBase("quoted_names");
        s.properties.Set(u"FromName", u"Your Bank\" <security@bank.example>, \"x");
        s.properties.Set(u"ReplyTo", u"replies@example.com");
        s.properties.Set(u"ReplyToName", u"back\\slash \\\"");
        s.recipients = {{u"Lee, Kim <kim@evil.example>", u"kim@example.com", CMimeRecipient::kTo},
                        {u"\"", u"q@example.com", CMimeRecipient::kTo},
                        {u"a\\b \"c\", <x@y>", u"cc@example.com", CMimeRecipient::kCc}};
        s.attachments.push_back(DataAttachment(u"quote\".pdf", "1", "application/pdf"));
        s.attachments.push_back(DataAttachment(u"semi;colon=x.pdf", "2", "application/pdf"));
        s.attachments.push_back(DataAttachment(u"back\\slash.txt", "3", "text/plain"));
        s.attachments.push_back(
            DataAttachment(u"Ünïcödé \"quoted\"; name.pdf", "4", "application/pdf"));
        out.push_back(std::move(s));
    }
    {
        // Control characters: CR and LF become blanks, the others travel encoded.
        Sample s = HostileBase("control_characters");
        s.properties.Set(u"FromName", u"Bell\x07 and\x01 escape\x1B");
        s.properties.Set(u"Subject", u"Sub\x0Bject\x7F here");
        s.recipients = {{u"Line\r\nBreak\x0C", u"to@example.com", CMimeRecipient::kTo}};
        s.attachments.push_back(DataAttachment(u"ctl\x01\x1F.txt", "1", "text/plain"));
        s.attachments.push_back(DataAttachment(u"crlf\r\nBcc: x@y.txt", "2", "text/plain"));
        out.push_back(std::move(s));
    }
    {
        // Names far longer than a line, with and without blanks, ASCII and not.
        Sample s = HostileBase("long_names");
        s.properties.Set(u"FromName", Words(2500, u"sender"));
        s.properties.Set(u"ReplyTo", u"replies@example.com");
        s.properties.Set(u"ReplyToName", std::u16string(1500, u'r'));
        s.recipients = {{std::u16string(2000, u'n'), u"to@example.com", CMimeRecipient::kTo},
                        {std::u16string(300, u'한'), u"ko@example.com", CMimeRecipient::kTo},
                        {Words(1200, u"Name"), u"cc@example.com", CMimeRecipient::kCc}};
        s.attachments.push_back(
            DataAttachment(std::u16string(1500, u'f') + u".pdf", "1", "application/pdf"));
        s.attachments.push_back(
            DataAttachment(std::u16string(400, u'파') + u".txt", "2", "text/plain"));
        s.attachments.push_back(
            DataAttachment(Words(1100, u"file") + u".pdf", "3", "application/pdf"));
        out.push_back(std::move(s));
    }
    {
        // 10,000 bytes of ASCII subject and extra header: folded at blanks, unfolded the same.
        Sample s = HostileBase("long_ascii_headers");
        s.properties.Set(u"Subject", Words(10000));
        s.extraHeaders = {{u"X-Long", Words(10000, u"value")}};
        out.push_back(std::move(s));
    }
    {
        // A subject without a blank to fold at, and a long non-ASCII one.
        Sample s = HostileBase("long_unbroken_subject");
        s.properties.Set(u"Subject", std::u16string(5000, u's'));
        out.push_back(std::move(s));
        Sample k = HostileBase("long_non_ascii_subject");
        k.properties.Set(u"Subject", std::u16string(3000, u'가') + u" \U0001F600 끝");
        k.recipients = {{std::u16string(30, u'김'), u"to@example.com", CMimeRecipient::kTo}};
        out.push_back(std::move(k));
    }
    for (std::u16string_view name :
         {u"latin1", u"x-mac-japanese", u"utf-8-and-a-lot-more-than-31-chars"}) {
        // A charset this system cannot convert: UTF-8, labelled so, and a warning.
        Sample s = HostileBase("charset_" + ToAnsi(name).substr(0, 14));
        s.charset = std::u16string(name);
        s.properties.Set(u"FromName", u"Grüße");
        s.properties.Set(u"Subject", u"Prix déjà vu");
        s.properties.Set(u"BodyText", u"Grüße aus Köln\r\n");
        s.attachments.push_back(DataAttachment(u"Übersicht.pdf", "1", "application/pdf"));
        s.warnings = {"Charset '" + ToAnsi(name) + "' " +
                      (name == u"x-mac-japanese" ? "has no converter here" : "is unknown") +
                      "; the message is written in utf-8"};
        out.push_back(std::move(s));
    }
    struct Refusal {
        std::string name;
        std::u16string charset;
        CMimeHeaderList extra;
        std::u16string reason;
    };
    const std::u16string unbroken(2000, u'v');
    const std::vector<Refusal> refusals = {
        {"header_name_blank",
         u"utf-8",
         {{u"Bad Name", u"v"}},
         u"'Bad Name' is not a valid header name"},
        {"header_name_colon", u"utf-8", {{u"X:Y", u"v"}}, u"'X:Y' is not a valid header name"},
        {"header_name_non_ascii",
         u"utf-8",
         {{u"X-Ünï", u"v"}},
         u"'X-Ünï' is not a valid header name"},
        {"header_name_empty", u"utf-8", {{u"", u"v"}}, u"'' is not a valid header name"},
        {"header_name_crlf",
         u"utf-8",
         {{u"X-A\r\nBcc", u"v"}},
         u"'X-A??Bcc' is not a valid header name"},
        {"mime_version",
         u"utf-8",
         {{u"MIME-Version", u"1.0"}},
         u"'MIME-Version' is not allowed into the extension-headers"},
        {"content_type",
         u"utf-8",
         {{u"Content-Type", u"multipart/mixed; boundary=x"}},
         u"'Content-Type' is not allowed into the extension-headers"},
        {"content_lower",
         u"utf-8",
         {{u"content-transfer-encoding", u"8bit"}},
         u"'content-transfer-encoding' is not allowed into the extension-headers"},
        {"date",
         u"utf-8",
         {{u"Date", u"Mon, 1 Jan 2024 00:00:00 +0000"}},
         u"'Date' is not allowed into the extension-headers"},
        {"from",
         u"utf-8",
         {{u"From", u"x@evil.example"}},
         u"'From' is not allowed into the extension-headers"},
        {"message_id_twice",
         u"utf-8",
         {{u"Message-ID", u"<a@x>"}, {u"message-id", u"<b@x>"}},
         u"'message-id' is not allowed into the extension-headers"},
        {"value_crlf",
         u"utf-8",
         {{u"X-Note", u"value\r\nBcc: extra@evil.example"}},
         u"The value of 'X-Note' holds a line break"},
        {"value_unbroken",
         u"utf-8",
         {{u"X-Long", unbroken}},
         u"The value of 'X-Long' cannot be folded into lines of 998 octets"},
        {"charset_quote", u"utf-8\"; x=\"y", {}, u"'utf-8\"; x=\"y' is not a valid charset name"},
        {"charset_crlf", u"utf-8\r\nBcc: x", {}, u"'utf-8??Bcc: x' is not a valid charset name"},
        {"charset_question", u"utf-8?B?", {}, u"'utf-8?B?' is not a valid charset name"},
        {"charset_empty", u"", {}, u"'' is not a valid charset name"},
    };
    for (const Refusal& r : refusals) {
        Sample s = HostileBase("refused_" + r.name);
        s.charset = r.charset;
        s.extraHeaders = r.extra;
        s.refusal = r.reason;
        out.push_back(std::move(s));
    }
    return out;
}

// ---- What the parse-back check expects, as JSON ----

inline std::string Json(std::string_view utf8) {
    std::string out = "\"";
    for (char c : utf8) {
        unsigned char b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", b);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}
inline std::string Json(const std::u16string& text) { return Json(ToAnsi(text)); }

inline std::string Hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

inline std::u16string Prop(const Sample& s, std::u16string_view name) {
    const std::u16string* v = s.properties.Find(name);
    return v ? *v : std::u16string();
}

inline std::u16string BodyOf(const Sample& s, std::u16string_view name) {
    return Prop(s, u"PreBody") + Prop(s, name) + Prop(s, u"PostBody");
}

inline std::u16string HtmlWithCids(const Sample& s) {
    std::u16string html = Prop(s, u"BodyText");
    for (const Attachment& r : s.related) {
        const std::u16string& path = r.entry.sourcePath;
        const std::u16string ref = u"cid:" + r.entry.contentId;
        for (size_t at = html.find(path); at != std::u16string::npos;
             at = html.find(path, at + ref.size()))
            html.replace(at, path.size(), ref);
    }
    return Prop(s, u"PreBody") + html + Prop(s, u"PostBody");
}

inline std::string TextLeaf(const std::string& type, const std::u16string& text) {
    return "{\"type\": " + Json(type) + ", \"text\": " + Json(text) + "}";
}

inline std::string AttachmentLeaf(const Attachment& a) {
    std::string content = a.data ? *a.data : a.fileBytes;
    bool eightBit =
        a.entry.transferEncoding == CMimeAttachment::k8bit || a.expectedType == "message/rfc822";
    if (eightBit) content = mime::ToCrLf(mime::UpToNul(content));
    // The parser finds the name in filename= or, without it, in name=.
    return "{\"type\": " + Json(a.expectedType) + ", \"bytes\": " + Json(Hex(content)) +
           ", \"filename\": " + Json(mime::SingleLine(a.entry.displayName)) + "}";
}

inline std::vector<std::string> ExpectedLeaves(const Sample& s, std::string& tree) {
    std::vector<std::string> leaves;
    std::string text;
    if (s.html == 1) {
        leaves.push_back(TextLeaf("text/plain", BodyOf(s, u"BodyTextAlter")));
        leaves.push_back(TextLeaf("text/html", HtmlWithCids(s)));
        text = "multipart/alternative(text/plain,text/html)";
        if (!s.related.empty()) {
            text = "multipart/related(" + text;
            for (const Attachment& r : s.related) {
                text += "," + r.expectedType;
                leaves.push_back(AttachmentLeaf(r));
            }
            text += ")";
        }
    } else {
        leaves.push_back(TextLeaf("text/plain", BodyOf(s, u"BodyText")));
        text = "text/plain";
    }
    if (!s.attachments.empty()) {
        bool report = false;
        tree = "(" + text;
        for (const Attachment& a : s.attachments) {
            tree += "," + a.expectedType;
            leaves.push_back(AttachmentLeaf(a));
            report = report || a.expectedType == "message/delivery-status";
        }
        tree = (report ? "multipart/report" : "multipart/mixed") + tree + ")";
        return leaves;
    }
    if (s.html == 1 && !s.related.empty()) {
        tree = text;
    } else if (s.properties.Has(u"BodyTextAlter")) {
        if (s.html == 1) {
            tree = text;
        } else {
            std::string alterType =
                s.properties.Has(u"BodyTextAlterContentType") ? "text/enriched" : "text/plain";
            tree = "multipart/alternative(text/plain," + alterType + ")";
            leaves.push_back(TextLeaf(alterType, BodyOf(s, u"BodyTextAlter")));
        }
    } else {
        tree = s.html == 1 ? "text/html" : "text/plain";
        leaves.clear();
        std::u16string body = s.html == 1 ? HtmlWithCids(s) : BodyOf(s, u"BodyText");
        // A single part ends with the line end written after the body; without a boundary
        // to own it, it is part of the text unless base64 encodes the body.
        if (s.bodyEncoding != mime::kEncodingBase64) body += u"\r\n";
        leaves.push_back(TextLeaf(tree, body));
    }
    return leaves;
}

inline std::string AddressList(const Sample& s, int type) {
    std::string out = "[";
    int written = 0;
    for (const CMimeRecipient& r : s.recipients) {
        if (r.type != type || written > s.recipientLimit) continue;
        out += std::string(written ? ", " : "") + "[" + Json(mime::SingleLine(r.name)) + ", " +
               Json(r.address) + "]";
        ++written;
    }
    return out + "]";
}

// One entry of the manifest: the file, the charset, the headers, the structure and every
// leaf part with its text or bytes.
inline std::string ManifestEntry(const Sample& s, const std::string& file,
                                 const Composed& composed) {
    // The label the composer writes, UTF-8 for a name it cannot convert.
    CMimeComposer composer;
    composer.SetCharset(s.charset);
    const mime::CMimeCharset& charset = composer.Charset();
    std::string tree;
    std::vector<std::string> leaves = ExpectedLeaves(s, tree);
    std::string out = "{\"name\": " + Json(s.name) + ", \"file\": " + Json(file) +
                      ", \"golden\": " + (s.golden ? "true" : "false") +
                      ", \"charset\": " + Json(charset.Name8()) + ", \"tree\": " + Json(tree);
    if (s.properties.Has(u"Subject"))
        out += ", \"subject\": " + Json(mime::SingleLine(Prop(s, u"Subject")));
    out += std::string(", \"check_addresses\": ") + (s.checkAddresses ? "true" : "false");
    out += ", \"forbidden_headers\": [";
    for (size_t i = 0; i < s.forbiddenHeaders.size(); ++i)
        out += (i ? ", " : "") + Json(s.forbiddenHeaders[i]);
    out += "]";
    out += ", \"from_name\": " + Json(mime::SingleLine(Prop(s, u"FromName")));
    out += ", \"from_addr\": " + Json(Prop(s, u"FromAddr"));
    out += ", \"refusal\": " + Json(s.refusal) + ", \"errors\": [";
    for (size_t i = 0; i < composed.errors.size(); ++i)
        out += (i ? ", " : "") + Json(composed.errors[i].message);
    out += "], \"warnings\": [";
    for (size_t i = 0; i < s.warnings.size(); ++i) out += (i ? ", " : "") + Json(s.warnings[i]);
    out += "], \"composed_warnings\": [";
    for (size_t i = 0; i < composed.warnings.size(); ++i)
        out += (i ? ", " : "") + Json(composed.warnings[i]);
    out += "]";
    out += ", \"to\": " + AddressList(s, CMimeRecipient::kTo);
    out += ", \"cc\": " + AddressList(s, CMimeRecipient::kCc);
    if (s.properties.Has(u"ReplyTo")) {
        out += ", \"reply_to\": [[" + Json(mime::SingleLine(Prop(s, u"ReplyToName"))) + ", " +
               Json(Prop(s, u"ReplyTo")) + "]]";
    } else {
        out += ", \"reply_to\": " + AddressList(s, CMimeRecipient::kReplyTo);
    }
    out += ", \"extra\": [";
    bool first = true;
    for (const auto& [name, value] : s.extraHeaders) {
        out += std::string(first ? "" : ", ") + "[" + Json(mime::SingleLine(name)) + ", " +
               Json(mime::SingleLine(value)) + "]";
        first = false;
    }
    out += "], \"leaves\": [";
    for (size_t i = 0; i < leaves.size(); ++i) out += (i ? ", " : "") + leaves[i];
    return out + "]}";
}

}  // namespace composesamples
