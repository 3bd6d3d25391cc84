// The receiver's TLS offer: its settings, the certificate files it loads or refuses, a
// reload that fails keeping the offer in use, and the protocol versions a handshake accepts.
#include "smtpserver/ServerTls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <map>
#include <string>
#include <thread>

#include "config/SettingNames.h"
#include "support/SelfSigned.h"
#include "support/TestFiles.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using SmtpServer::CServerTls;
using SmtpServer::TlsFiles;

// A setting missing from the map reads as an empty string, which the rows below show
// TlsFiles::From treats as not given.
TlsFiles FilesOf(const std::map<std::string, std::string>& values) {
    return TlsFiles::From([&values](const char* name) {
        auto it = values.find(name);
        return it == values.end() ? std::string() : it->second;
    });
}

TEST(TlsFilesTest, RequireTlsForAuthDefaultsToWhetherACertificateIsConfigured) {
    using namespace settingname;
    struct Row {
        std::map<std::string, std::string> values;
        bool required;
    };
    // requiredForAuth follows whether a certificate file is named, unless kSmtpRequireTlsForAuth
    // is set: "0" turns it off even with a certificate, and "1" turns it on even without one.
    const Row rows[] = {
        {{}, false},
        {{{kTlsCertificateFile, "/c.pem"}}, true},
        {{{kTlsCertificateFile, "/c.pem"}, {kSmtpRequireTlsForAuth, "0"}}, false},
        {{{kSmtpRequireTlsForAuth, "1"}}, true},
        {{{kTlsCertificateFile, "/c.pem"}, {kSmtpRequireTlsForAuth, "1"}}, true},
    };
    for (const Row& row : rows) {
        const TlsFiles files = FilesOf(row.values);
        EXPECT_EQ(files.requiredForAuth, row.required) << files.certificate;
    }
    const TlsFiles both = FilesOf({{kTlsCertificateFile, "/c.pem"}, {kTlsKeyFile, "/k.pem"}});
    EXPECT_EQ(both.certificate, "/c.pem");
    EXPECT_EQ(both.key, "/k.pem");
}

class ServerTlsTest : public ::testing::Test {
protected:
    // made and other are independent key pairs, so other-key.pem matches no certificate written
    // here, and both.pem holds made's certificate and key in one file.
    void SetUp() override {
        ASSERT_TRUE(made.key && made.certificate && other.key && other.certificate);
        testsupport::WriteFileText(Path("cert.pem"), made.CertificatePem());
        testsupport::WriteFileText(Path("key.pem"), made.KeyPem());
        testsupport::WriteFileText(Path("both.pem"), made.CertificatePem() + made.KeyPem());
        testsupport::WriteFileText(Path("other-key.pem"), other.KeyPem());
        testsupport::WriteFileText(Path("garbage.pem"), "not a certificate\n");
    }
    std::string Path(const char* name) const { return (folder.path / name).string(); }
    // A null name leaves that path empty, like a setting that was not given.
    TlsFiles Files(const char* certificate, const char* key) const {
        TlsFiles files;
        if (certificate) files.certificate = Path(certificate);
        if (key) files.key = Path(key);
        return files;
    }

    // Each test gets its own folder named after it, so files from different tests do not mix.
    testsupport::TempFolder folder{testsupport::CurrentTestFolderName("server-tls")};
    testsupport::SelfSigned made = testsupport::MakeSelfSigned();
    testsupport::SelfSigned other = testsupport::MakeSelfSigned("other");
    CServerTls tls;
};

TEST_F(ServerTlsTest, NoCertificateOffersNoTls) {
    // Current is not null even before any Load. With no certificate its context is null, and
    // loading no files returns no error.
    EXPECT_EQ(tls.Current()->context, nullptr);
    EXPECT_EQ(tls.Load(TlsFiles{}), "");
    EXPECT_EQ(tls.Current()->context, nullptr);
}

TEST_F(ServerTlsTest, LoadsACertificateWithItsKeyApartOrInOneFile) {
    EXPECT_EQ(tls.Load(Files("cert.pem", "key.pem")), "");
    EXPECT_NE(tls.Current()->context, nullptr);
    CServerTls inOne;
    // With no key file named, the key is read from the certificate file; this is also why cert.pem
    // alone fails below on the key.
    EXPECT_EQ(inOne.Load(Files("both.pem", nullptr)), "");
    EXPECT_NE(inOne.Current()->context, nullptr);
}

TEST_F(ServerTlsTest, FilesThatCannotServeAreRefusedAndTheOfferInUseStays) {
    ASSERT_EQ(tls.Load(Files("cert.pem", "key.pem")), "");
    // Current hands out a pointer to the offer, so comparing pointers below shows that each failed
    // Load left the very same offer in place.
    const auto inUse = tls.Current();
    struct Row {
        const char* certificate;
        const char* key;
        const char* reason;  // a part of the error
    };
    const Row rows[] = {
        {"missing.pem", "key.pem", "cannot load the TLS certificate file"},
        {"garbage.pem", "key.pem", "cannot load the TLS certificate file"},
        {"cert.pem", "missing.pem", "cannot load the TLS key file"},
        {"cert.pem", "other-key.pem", "key values mismatch"},
        {"cert.pem", nullptr, "cannot load the TLS key file"},
        {nullptr, "key.pem", "without a certificate file"},
    };
    for (const Row& row : rows) {
        const std::string error = tls.Load(Files(row.certificate, row.key));
        EXPECT_NE(error.find(row.reason), std::string::npos) << error;
        EXPECT_EQ(tls.Current(), inUse);
    }
}

// One handshake over a real socket; the client speaks at most maxVersion. True when both
// sides completed it.
bool Handshake(asio::ssl::context& server, int maxVersion, std::string& version) {
    // Both sides make blocking calls, so the client runs on its own thread while this one accepts.
    // The acceptor listens from construction, so the client's connect need not wait for accept.
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    bool clientDone = false;
    std::thread client([&] {
        asio::io_context clientIo;
        asio::ssl::context context(asio::ssl::context::tls_client);
        // The client would speak old versions if the server let it.
        SSL_CTX_set_security_level(context.native_handle(), 0);
        SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_VERSION);
        SSL_CTX_set_max_proto_version(context.native_handle(), maxVersion);
        // Together with the security level above, this leaves the client no limit of its own that
        // could block the older handshakes.
        SSL_CTX_set_cipher_list(context.native_handle(), "DEFAULT:@SECLEVEL=0");
        asio::ssl::stream<tcp::socket> stream(clientIo, context);
        boost::system::error_code error;
        stream.lowest_layer().connect(acceptor.local_endpoint(), error);
        if (!error) stream.handshake(asio::ssl::stream_base::client, error);
        // clientDone is written on the client thread and read only after the join. version changes
        // only on success, so after a failure it still holds an earlier call's result.
        clientDone = !error;
        if (!error) version = SSL_get_version(stream.native_handle());
        stream.lowest_layer().close(error);
    });
    asio::ssl::stream<tcp::socket> stream(io, server);
    boost::system::error_code error;
    acceptor.accept(stream.lowest_layer(), error);
    if (!error) stream.handshake(asio::ssl::stream_base::server, error);
    const bool serverDone = !error;
    stream.lowest_layer().close(error);
    client.join();
    // Both sides must succeed, since a refused version can fail on either side first.
    return serverDone && clientDone;
}

TEST_F(ServerTlsTest, HandshakesOnlyWithTls12AndNewer) {
    ASSERT_EQ(tls.Load(Files("cert.pem", "key.pem")), "");
    // Each handshake below builds a new server stream on this one loaded context.
    asio::ssl::context& context = *tls.Current()->context;
    std::string version;
    EXPECT_FALSE(Handshake(context, TLS1_VERSION, version));
    EXPECT_FALSE(Handshake(context, TLS1_1_VERSION, version));
    EXPECT_TRUE(Handshake(context, TLS1_2_VERSION, version));
    EXPECT_EQ(version, "TLSv1.2");
    // Allowing 1.3 leads to 1.3 being negotiated, so the server's upper bound is not held at 1.2.
    EXPECT_TRUE(Handshake(context, TLS1_3_VERSION, version));
    EXPECT_EQ(version, "TLSv1.3");
}

}  // namespace
