// Google credentials against google_token_peer.py (run_with_peers.py --with google): the peer
// checks every JWT assertion with python3-cryptography (RS256 signature, kid, issuer, audience,
// scope, integer issued/expiry times). The RSA key is made by `openssl genpkey` for this run. Renewal, bad
// token answers and threads waiting on one renewal are the bearer token's, checked once in AzureTest.cpp.
#include "support/PeerRequests.h"
#include "support/TestSupport.h"

#include <mdxlib/cloudauth/LmGoogleAuth.h>
#include <mdxlib/curl/LmCurlClient.h>
#include <mdxlib/platform/McLogFile.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <functional>
#include <tuple>

namespace {

using mdxtest::peerJson;
using mdxtest::peerPort;
using mdxtest::peerRequest;

char const kKeyId[] = "mdx-key-1";
char const kEmail[] = "uploader@mdx-test.iam.gserviceaccount.com";

class Google : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        keyDir = new QTemporaryDir;
        QString const key = QDir(keyDir->path()).filePath("key.pem");
        QString const pub = QDir(keyDir->path()).filePath("pub.pem");
        ASSERT_EQ(mdxtest::runProgram("openssl", {"genpkey", "-algorithm", "RSA", "-pkeyopt",
                                                  "rsa_keygen_bits:2048", "-out", key}),
                  0);
        ASSERT_EQ(mdxtest::runProgram("openssl", {"pkey", "-in", key, "-pubout", "-out", pub}), 0);
        privatePem = mdxtest::fileContents(key);
        publicPem = mdxtest::fileContents(pub);
    }
    static void TearDownTestSuite() { delete keyDir; }

    void SetUp() override
    {
        port = peerPort("MDX_GOOGLE_TOKEN_PORT");
        if (port.empty())
            GTEST_SKIP() << "google_token_peer.py not running (run_with_peers.py --with google)";
        peers = "http://127.0.0.1:" + port;
        LmCurlClient::instance()->setRetrySleeper([](long long) {});
        vars.unset("MDX_CONFIG").unset("GOOGLE_APPLICATION_CREDENTIALS").unset("MDX_GOOGLE_SCOPE");
        vars.set("MDX_GCE_METADATA_HOST", "127.0.0.1:9").set("MDX_GOOGLE_TOKEN_URI", peers + "/token");
        LmGoogleAuth::resetMetadataDecision();
        QJsonObject account{{"kid", kKeyId}, {"client_email", kEmail}, {"public_key", QString(publicPem)}};
        peerRequest("POST", peers + "/__key", {}, QJsonDocument(account).toJson().toStdString());
        mode("normal");
    }
    void TearDown() override
    {
        LmCurlClient::instance()->setRetrySleeper(nullptr);
        LmGoogleAuth::resetMetadataDecision();
    }

    void mode(std::string const& query) { peerRequest("POST", peers + "/__mode?name=" + query); }
    QJsonObject stats() { return peerJson(peers + "/__stats"); }
    int tokenPosts() { return stats()["requests"].toObject()["POST /token"].toInt(); }
    static QJsonObject account()
    {
        return QJsonObject{{"type", "service_account"},
                           {"private_key_id", kKeyId},
                           {"private_key", QString(privatePem)},
                           {"client_email", kEmail},
                           {"token_uri", QString::fromStdString(tokenUri())}};
    }
    static std::string tokenUri()
    {
        return "http://127.0.0.1:" + peerPort("MDX_GOOGLE_TOKEN_PORT") + "/token";
    }
    std::string useFile(QJsonObject const& object)
    {
        QString const path = QDir(dir.path()).filePath("adc-" + QString::number(++files) + ".json");
        EXPECT_TRUE(mdxtest::writeFile(path, QJsonDocument(object).toJson()));
        vars.set("GOOGLE_APPLICATION_CREDENTIALS", path.toStdString());
        return path.toStdString();
    }
    QByteArray header(LmGoogleAuth& auth) { return auth.authorizationHeader(*LmCurlClient::instance()); }

    static QTemporaryDir* keyDir;
    static QByteArray privatePem;
    static QByteArray publicPem;
    std::string port;
    std::string peers;
    QTemporaryDir dir;
    int files = 0;
    mdxtest::ScopedEnv vars;
    mdxtest::LogCapture log;
};

QTemporaryDir* Google::keyDir = nullptr;
QByteArray Google::privatePem;
QByteArray Google::publicPem;

TEST_F(Google, TheTokenEndpointAcceptsTheSignedAssertion)
{
    useFile(account());
    LmGoogleAuth auth;
    EXPECT_EQ(header(auth), "Authorization: Bearer ya29.mdx-1");
    QJsonObject const seen = stats();
    EXPECT_TRUE(seen["rejections"].toArray().isEmpty()) << QJsonDocument(seen).toJson().toStdString();
    std::string const form = seen["raw_forms"].toArray()[0].toString().toStdString();
    EXPECT_EQ(form.rfind("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=", 0),
              0u);
    EXPECT_EQ(form.find('=', form.find("assertion=") + 10), std::string::npos) << "padding left in " << form;
    QJsonObject const claims = seen["claims"].toArray()[0].toObject();
    EXPECT_EQ(claims["aud"].toString().toStdString(), tokenUri());
    // Cached: the second call asks nobody.
    EXPECT_EQ(header(auth), "Authorization: Bearer ya29.mdx-1");
    EXPECT_EQ(tokenPosts(), 1);
}

TEST_F(Google, UnusableKeysAreRefusedWithTheirReason)
{
    // What is wrong, the change to the account, whether loadCredentialsFromJson accepts it, the error.
    std::vector<std::tuple<char const*, std::function<void(QJsonObject&)>, bool, char const*>> const cases{
        {"authorized user", [](QJsonObject& o) { o["type"] = "authorized_user"; }, false,
         "Credential type is 'authorized_user' in test, expected 'service_account'"},
        {"no key id", [](QJsonObject& o) { o.remove("private_key_id"); }, false,
         "Field 'private_key_id' is missing in test"},
        {"no key", [](QJsonObject& o) { o.remove("private_key"); }, false,
         "Field 'private_key' is missing in test"},
        {"no e-mail: accepted, refused by the endpoint", [](QJsonObject& o) { o.remove("client_email"); },
         true, "Could not get authorization header from"},
        {"broken PEM", [](QJsonObject& o) { o["private_key"] = "-----BEGIN PRIVATE KEY-----\nxx\n"; }, true,
         "Could not parse PEM to get private key."},
    };
    for (auto const& [name, change, accepted, logged] : cases) {
        SCOPED_TRACE(name);
        mdxtest::LogCapture seen;
        QJsonObject object = account();
        change(object);
        LmGoogleAuth auth;
        EXPECT_EQ(auth.loadCredentialsFromJson(object, "test"), accepted);
        if (accepted) {
            EXPECT_TRUE(header(auth).isEmpty());
        }
        EXPECT_EQ(seen.count(McLogFile::LevelError, logged), 1);
    }
}

TEST_F(Google, WithoutTokenUriTheDefaultEndpointIsAsked)
{
    QJsonObject object = account();
    object.remove("token_uri");
    useFile(object);
    LmGoogleAuth auth; // MDX_GOOGLE_TOKEN_URI points at the peer: its audience check must pass
    EXPECT_EQ(header(auth), "Authorization: Bearer ya29.mdx-1");
    EXPECT_EQ(auth.tokenUri(), tokenUri());
}

TEST_F(Google, TheMetadataServerNeedsItsFlavorHeader)
{
    vars.set("MDX_GCE_METADATA_HOST", "127.0.0.1:" + port);
    LmGoogleAuth auth;
    EXPECT_EQ(header(auth), "Authorization: Bearer ya29.mdx-1");
    EXPECT_EQ(stats()["metadata_flavor"].toArray().at(0).toString(), "Google");
    EXPECT_EQ(tokenPosts(), 0);
}

TEST_F(Google, AnEmptyCredentialsVariableLooksUpAnEmptyPath)
{
    vars.set("GOOGLE_APPLICATION_CREDENTIALS", "");
    LmGoogleAuth auth;
    EXPECT_TRUE(header(auth).isEmpty());
    EXPECT_EQ(log.count(McLogFile::LevelError, "ADC file  does not exist"), 1);
}

} // namespace
