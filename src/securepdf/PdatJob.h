#pragma once
#include <string>
#include <utility>
#include <vector>

// One PDF document of a secure-PDF job: HTML pages rendered into a PDF that is attached
// under fileName, encrypted when the job gives a user password. Texts are UTF-8.
struct CPdfDocument {
    std::string fileName;
    std::string pageSize;
    std::string pageWidth;
    std::string pageHeight;
    std::string marginBottom;
    std::string marginLeft;
    std::string marginRight;
    std::string marginTop;
    std::string title;
    std::string orientation;
    bool outline = false;
    std::string ownerPassword;
    std::string userPassword;
    std::string encKey = "128";
    std::string coverHtml;
    std::vector<std::string> pageHtml;
    // Names in the secure-PDF folder, set by the conversion.
    std::string pdfName;
    std::string encryptedName;
};

// A mail address with its display name.
struct CPdatAddress {
    std::string address;
    std::string name;
};

// A secure-PDF job as read from its ".pdat" file: envelope, headers, bodies and documents.
struct CSecurePdfJob {
    std::string path;
    std::string id;          // GUID without braces, or empty
    std::string campaignId;  // GUID without braces, or empty
    std::string fromAddress;
    std::string fromName;
    std::string charset;
    std::string encoding;
    std::string priority;
    std::string replyTo;
    std::string subject;
    std::string bodyText;
    std::string bodyHtml;
    std::string traceUrl;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<CPdatAddress> to;
    std::vector<CPdatAddress> cc;
    std::vector<CPdatAddress> bcc;
    std::vector<CPdfDocument> documents;
};
