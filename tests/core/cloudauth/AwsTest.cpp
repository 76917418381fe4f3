// S3 credentials and Signature Version 4. Signatures are checked against stored vectors that
// botocore produced, and live by sigv4_peer.py, which recomputes every signature with botocore and
// refuses a wrong one with 403 as the real service does. Credentials come from a file or from the
// instance metadata peer (ec2_metadata_peer.py); run_with_peers.py --with aws starts both.
#include "support/TestSupport.h"

#include <mdxlib/cloudauth/LmAwsAuth.h>
#include <mdxlib/curl/LmCurlClient.h>
#include <mdxlib/curl/LmCurlHandleFactory.h>
#include <mdxlib/curl/LmCurlRawClient.h>
#include <mdxlib/platform/McLogFile.h>

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Strings = std::vector<std::string>;
using mdxtest::LogCapture;
using mdxtest::ScopedEnv;

char const kExampleSecret[] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"; // from AWS's documentation

std::string env(char const* name)
{
    return std::getenv(name) ? std::getenv(name) : "";
}

std::shared_ptr<LmAwsAuth::Credentials> makeCredentials(QByteArray keyId, QByteArray secret,
                                                        QByteArray region, std::string token = "",
                                                        QDateTime expiration = QDateTime(),
                                                        QDate day = QDateTime::currentDateTimeUtc().date())
{
    auto credentials = std::make_shared<LmAwsAuth::Credentials>(LmAwsAuth::Credentials{
        keyId, secret, region, token, expiration, QDate(), QByteArray(), QByteArray()});
    LmAwsAuth::computeSecreteSigV4(credentials, day);
    return credentials;
}

QDateTime utc(int y, int mo, int d, int h, int mi, int s)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
}

bool writeFile(QString const& path, QByteArray const& text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

// One request outside the code under test, for the peers' control paths.
LmCurlResponse rawRequest(std::string const& verb, std::string const& url)
{
    LmCurlRawClient client(std::make_shared<LmCurlHandleFactory>(1), nullptr);
    return client.process(LmCurlRequest(url, verb));
}

QJsonObject rawJson(std::string const& url)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(rawRequest("GET", url).getPayload())).object();
}

class Aws : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LmCurlClient::instance(); // reads its debug setting once, when made
        savedDebug = LmCurlClient::sDebug;
        vars.set("MDX_EC2_METADATA_ADDRESS", "127.0.0.1:9").set("AWS_CONFIG_FILE", missing);
        vars.unset("IAM_ROLE").unset("MDX_CONFIG").unset("MDX_S3_DOMAIN");
        LmAwsAuth::resetInstanceProbe();
    }
    void TearDown() override
    {
        LmCurlClient::sDebug = savedDebug;
        LmCurlClient::instance()->setRetrySleeper(nullptr);
        LmCurlClient::instance()->setChunkSizeForPartialRequests(12582912);
        LmCurlClient::instance()->helper()->awsAuth()->setCredentials(nullptr);
        LmAwsAuth::resetInstanceProbe();
    }
    std::string configFile(QByteArray const& text)
    {
        QString const path = QDir(dir.path()).filePath("config-" + QString::number(++files));
        EXPECT_TRUE(writeFile(path, text));
        return path.toStdString();
    }

    QTemporaryDir dir;
    std::string missing = QDir(dir.path()).filePath("no-such-config").toStdString();
    ScopedEnv vars;
    LogCapture log;
    bool savedDebug = false;
    int files = 0;
};

// ================================================================ signing

TEST_F(Aws, signaturesMatchStoredBotocoreVectors)
{
    // AWS's published derivation example, for s3 as Python's hmac derives it.
    auto const example = makeCredentials("AKID", kExampleSecret, "us-east-1", "", {}, QDate(2015, 8, 30));
    EXPECT_EQ(example->dateStamp, "20150830");
    EXPECT_EQ(example->signingKey.toHex(),
              "32f78051dcde24c552811d654f4a769112bb834b03975cdd6b1fd7d16248c269");
    LmAwsAuth::computeSecreteSigV4(nullptr, QDate(2026, 1, 1)); // nothing to do, no crash

    // By botocore 1.29 (S3SigV4Auth, UNSIGNED-PAYLOAD, as sigv4_peer.py) for AWS's example key.
    struct Case
    {
        char const *verb, *url;
        Strings headers; // set by the caller before signing
        char const *region, *token;
        QDateTime now;
        std::string signedHeaders;
        char const* signature;
    };
    char const token[] = "FwoGZXIvYXdzEXAMPLE//session+token=";
    QDateTime const may = utc(2013, 5, 24, 0, 0, 0), nov = utc(2026, 11, 13, 23, 44, 29);
    std::string const plain = "host;x-amz-content-sha256;x-amz-date",
                      withToken = plain + ";x-amz-security-token";
    // clang-format off
    Case const cases[] = {
        {"PUT", "s3://examplebucket/test.txt", {"Content-MD5: 1B2M2Y8AsgTpgAmY7PhCfg=="}, "us-east-1", token, may,
         "content-md5;" + withToken, "129c63573cfe357d57d9becf60fbbf1ba5c058c25ad5ceae37d4d38f1cfd9a8d"},
        {"POST", "s3://examplebucket/big.bin?uploads=", {}, "us-east-1", "", may,
         plain, "8434480432aa8b8bec9fd1c3fd2a441c9e59e801f5cc44e4cea60c3d073141ba"},
        {"DELETE", "s3://examplebucket/dir/sub/obj.dcm", {}, "eu-central-1", token, nov,
         withToken, "3f783fd4d2c876a4f984731cdab767ba5c4dd7057c73446a069ccb1602c1bf93"},
        {"HEAD", "s3://examplebucket/dir/sub/obj.dcm", {}, "eu-central-1", "", nov,
         plain, "d586ae669a5004fb26580f199886205edb8a0d613b736ed23796cec8c802b3f7"},
    };
    // clang-format on
    for (Case const& c : cases) {
        auto const credentials =
            makeCredentials("AKIAIOSFODNN7EXAMPLE", kExampleSecret, c.region, c.token, {}, c.now.date());
        Strings headers = c.headers;
        std::string const host = std::string("examplebucket.s3.") + c.region + ".amazonaws.com";
        EXPECT_EQ(LmAwsAuth::signRequest(c.verb, c.url, headers, credentials.get(), c.now),
                  "https://" + host + std::string(c.url).substr(std::string("s3://examplebucket").size()));
        std::string const amzDate = QLocale::c().toString(c.now, "yyyyMMdd'T'hhmmss'Z'").toStdString();
        Strings expected = c.headers;
        expected.insert(expected.end(), {"Host: " + host, "X-Amz-Content-SHA256: UNSIGNED-PAYLOAD",
                                         "X-Amz-Date: " + amzDate});
        if (*c.token)
            expected.push_back("X-Amz-Security-Token: " + std::string(c.token));
        expected.push_back(
            "Authorization: AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/" + amzDate.substr(0, 8) + "/" +
            c.region + "/s3/aws4_request, SignedHeaders=" + c.signedHeaders + ", Signature=" + c.signature);
        EXPECT_EQ(headers, expected) << c.verb << " " << c.url;
    }
}

TEST_F(Aws, lastContentMd5IsSignedQueriesStayAsWrittenTheDateIsUtcAndNoCredentialsSignNothing)
{
    LmCurlClient::sDebug = true; // logs the canonical request
    QDateTime const now = utc(2026, 11, 13, 23, 44, 29);
    auto const credentials = makeCredentials("AKID", "secret", "us-east-1", "", {}, now.date());
    Strings headers{"Content-Type: a/b", "Content-MD5: first==", "Content-MD5: abc==", "Content-Length: 3"};
    LmAwsAuth::signRequest("PUT", "s3://b/k", headers, credentials.get(), now);
    EXPECT_NE(headers.back().find("SignedHeaders=content-md5;host;x-amz-content-sha256;x-amz-date, "),
              std::string::npos);
    EXPECT_EQ(
        log.count(McLogFile::LevelInfo,
                  "Canonical request:\nPUT\n/k\n\ncontent-md5:abc==\nhost:b.s3.us-east-1.amazonaws.com\n"),
        1);
    for (auto const& [uri, query] : std::vector<std::pair<std::string, std::string>>{
             {"/d/k", "partNumber=1&uploadId=x"}, {"/k", "uploadId=x&partNumber=1"}, {"/", "delete="}}) {
        Strings none;
        std::string const rest = uri + "?" + query;
        EXPECT_EQ(LmAwsAuth::signRequest("POST", "s3://b" + rest, none, credentials.get(), now),
                  "https://b.s3.us-east-1.amazonaws.com" + rest);
        EXPECT_EQ(
            log.count(McLogFile::LevelInfo, "Canonical request:\nPOST\n" + uri + "\n" + query + "\nhost:"),
            1);
    }
    // A local time is turned into UTC first, also across the day.
    headers.clear();
    LmAwsAuth::signRequest("GET", "s3://b/k", headers, credentials.get(),
                           QDateTime(QDate(2026, 11, 14), QTime(1, 4, 5), Qt::OffsetFromUTC, 7200));
    EXPECT_EQ(headers[2], "X-Amz-Date: 20261113T230405Z");
    // Without credentials (none in the metadata service or the file) nothing is signed.
    headers = {"X-Keep: 1"};
    EXPECT_EQ(LmAwsAuth().prepareRequest("GET", "s3:///bucket/key", headers),
              "https://bucket.s3.amazonaws.com/key");
    EXPECT_EQ(headers, Strings{"X-Keep: 1"});
    EXPECT_EQ(log.count(McLogFile::LevelError, "AWS config file " + missing + " does not exist"), 1);
}

TEST_F(Aws, credentialsWith119SecondsLeftAreRenewedWith120NotYetAndADayRollReKeysACopy)
{
    LmCurlClient::sDebug = true; // logs the metadata probe
    vars.set("AWS_CONFIG_FILE",
             configFile("aws_access_key_id=FILEKEY\naws_secret_access_key=fs\nregion=us-east-1\n"));
    QDateTime const now = utc(2026, 11, 13, 12, 0, 0);
    for (int left : {120, 119, -3600}) {
        LmAwsAuth auth;
        auto const old = makeCredentials("OLDKEY", "old", "us-east-1", "t", now.addSecs(left), now.date());
        auth.setCredentials(old);
        auto const found = auth.getCredentials(now);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->accessKeyId, left >= 120 ? "OLDKEY" : "FILEKEY") << left;
        EXPECT_EQ(auth.getCredentials(now), found); // stored
    }
    // The metadata probe first, failing once for the process, then the file.
    EXPECT_EQ(log.count(McLogFile::LevelInfo, "not running on an EC2 instance"), 1);
    EXPECT_EQ(log.count(McLogFile::LevelInfo, "Reading credentials from config file"), 2);

    QDateTime const evening = utc(2026, 11, 13, 23, 59, 59), morning = utc(2026, 11, 14, 0, 0, 1);
    auto const old =
        makeCredentials("AKID", "secret", "us-east-1", "tok", evening.addSecs(6 * 3600), evening.date());
    QByteArray const oldKey = old->signingKey;
    LmAwsAuth auth;
    auth.setCredentials(old);
    auto const next = auth.getCredentials(morning);
    ASSERT_TRUE(next && next != old);
    EXPECT_EQ(auth.getCredentials(morning), next);
    EXPECT_EQ(next->token, "tok");
    EXPECT_EQ(next->dateStamp, "20261114");
    EXPECT_EQ(next->signingKey,
              makeCredentials("AKID", "secret", "us-east-1", "", {}, morning.date())->signingKey);
    // Whoever still holds the old object signs on with yesterday's key; no network, no file.
    EXPECT_EQ(old->dateStamp, "20261113");
    EXPECT_EQ(old->signingKey, oldKey);
    EXPECT_EQ(log.count(McLogFile::LevelInfo, "Reading credentials from config file"), 2);
}

TEST_F(Aws, configFileTopLevelDefaultSectionOrHomeFolder)
{
    ASSERT_TRUE(
        writeFile(QDir(dir.path()).filePath("home/.aws/config"),
                  "[default]\naws_access_key_id=AKIDHOME\naws_secret_access_key=home\nregion=us-east-2\n"));
    vars.set("HOME", QDir(dir.path()).filePath("home").toStdString());
    std::tuple<std::optional<std::string>, char const*, char const*> const cases[] = {
        {configFile("aws_access_key_id = AKIDTOP\naws_secret_access_key = top/s\nregion = eu-west-1\n"),
         "AKIDTOP", "eu-west-1"},
        {configFile(
             "[profile other]\naws_access_key_id = AKIDOTHER\naws_secret_access_key = o\nregion = us-west-2\n"
             "[default]\naws_access_key_id = AKIDDEF\naws_secret_access_key = def\nregion = "
             "ap-southeast-2\n"),
         "AKIDDEF", "ap-southeast-2"},
        {std::nullopt, "AKIDHOME", "us-east-2"}, // none named
        {configFile("[default]\naws_access_key_id=AKID\naws_secret_access_key=s\n"), nullptr, nullptr},
    };
    for (auto const& [file, keyId, region] : cases) {
        vars.set("AWS_CONFIG_FILE", file);
        auto const credentials = LmAwsAuth().readCredentialsFromFile();
        ASSERT_EQ(credentials != nullptr, keyId != nullptr);
        if (credentials) {
            EXPECT_EQ(credentials->accessKeyId, keyId);
            EXPECT_EQ(credentials->region, region);
            EXPECT_TRUE(credentials->token.empty() && credentials->expiration.isNull());
        }
    }
    EXPECT_EQ(
        log.count(McLogFile::LevelError,
                  "aws_access_key_id, aws_secret_access_key, and/or region not set in [default] section"),
        1);
}

TEST(AwsLocale, asciiDigitsWhateverTheSystemLanguage)
{
    // Qt reads the system locale once per process: a fresh copy of the binary runs with an Arabic one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("LC_ALL", "ar_EG.UTF-8", 1);
            if (QDate(2026, 11, 13).toString("yyyy") == "2026")
                std::_Exit(3); // the locale did not take effect: the test proves nothing
            QDateTime const now = utc(2026, 11, 13, 23, 44, 29);
            auto const credentials = makeCredentials("AKID", "secret", "us-east-1", "", {}, now.date());
            Strings h;
            LmAwsAuth::signRequest("GET", "s3://b/k", h, credentials.get(), now);
            bool const ascii =
                h.size() == 4 && h[2] == "X-Amz-Date: 20261113T234429Z" &&
                h[3].find("Credential=AKID/20261113/us-east-1/s3/aws4_request") != std::string::npos;
            std::_Exit(ascii ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// =============================================== instance metadata service

class Metadata : public Aws
{
protected:
    void SetUp() override
    {
        Aws::SetUp();
        if (env("MDX_EC2_PORT").empty())
            GTEST_SKIP() << "run through run_with_peers.py --with aws";
        vars.set("AWS_CONFIG_FILE", configFile("[default]\naws_access_key_id = FILEKEY\n"
                                               "aws_secret_access_key = file/secret\nregion = eu-west-1\n"));
        vars.set("MDX_EC2_METADATA_ADDRESS", "127.0.0.1:" + env("MDX_EC2_PORT"));
        LmCurlClient::instance()->setRetrySleeper([this](long long) { ++waits; });
        setMode("normal");
    }

    std::string peer(std::string const& path) const
    {
        return "http://127.0.0.1:" + env("MDX_EC2_PORT") + path;
    }
    void setMode(std::string const& name, std::string const& options = "")
    {
        ASSERT_EQ(rawRequest("POST", peer("/__mode?name=" + name + "&" + options)).getResponseCode(), 200);
    }
    // How often the token, the region, the role list and the role were asked for.
    std::vector<int> counts(QJsonObject stats = QJsonObject()) const
    {
        QJsonObject const asked =
            (stats.isEmpty() ? rawJson(peer("/__stats")) : stats).value("requests").toObject();
        std::vector<int> result;
        for (std::string path : {std::string("PUT /latest/api/token"), "GET " + kBase + "placement/region",
                                 "GET " + kBase + "iam/security-credentials", "GET " + kRole})
            result.push_back(asked.value(QString::fromStdString(path)).toInt(0));
        return result;
    }
    QDateTime now() const { return QDateTime::currentDateTimeUtc(); }

    std::string const kBase = "/latest/meta-data/", kRole = kBase + "iam/security-credentials/mdx-test-role";
    std::atomic<int> waits{0};
};

TEST_F(Metadata, credentialsFromTokenRegionAndRoleAreKeptUntilTheyExpire)
{
    setMode("normal", "expires_in=3600&region=eu-north-1");
    vars.set("MDX_S3_DOMAIN", "example.localhost");
    LmAwsAuth auth;
    auto const found = auth.getCredentials(now());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->accessKeyId, "ASIAMETADATAEXAMPLE");
    EXPECT_EQ(found->secretAccessKey, "metadata/secret/EXAMPLEKEY");
    EXPECT_EQ(found->token, "metadata-session-token-EXAMPLE");
    EXPECT_NEAR(static_cast<double>(now().secsTo(found->expiration)), 3600.0, 60.0);
    QJsonObject const stats = rawJson(peer("/__stats"));
    EXPECT_EQ(counts(stats), (std::vector<int>{1, 1, 1, 1}));
    EXPECT_EQ(stats.value("ttl_headers").toArray(), QJsonArray{"21600"});

    // Valid for another hour: no second trip, and the instance's region picks the host.
    Strings headers;
    EXPECT_EQ(auth.prepareRequest("GET", "s3://b/k", headers), "https://b.s3.eu-north-1.example.localhost/k");
    ASSERT_EQ(headers.size(), 5u);
    EXPECT_EQ(headers[3], "X-Amz-Security-Token: metadata-session-token-EXAMPLE");
    EXPECT_EQ(counts()[0], 1);
}

TEST_F(Metadata, everyFailureModeFallsBackOrGoesOnAsItShouldAndKeepsSecretsOutOfTheLog)
{
    struct Case
    {
        char const *mode, *iamRole, *keyId;
        std::vector<int> counts; // token, region, role list, role
        int waits, level;
        Strings logs;
    };
    int const error = McLogFile::LevelError;
    // clang-format off
    Case const cases[] = {
        {"no_token", nullptr, "ASIAMETADATAEXAMPLE", {1, 1, 1, 1}, 0, error, {"Could not obtain meta-data token (403)"}},
        {"error500", nullptr, "FILEKEY", {1, 6, 0, 0}, 5, error, {"Could not obtain meta-data token (500)",
            "Could not get region from " + peer(kBase + "placement/region") + " (response code 500)"}},
        {"empty_region", nullptr, "FILEKEY", {1, 1, 0, 0}, 0, error, {}},
        {"empty_role", nullptr, "FILEKEY", {1, 1, 1, 0}, 0, McLogFile::LevelWarning, {"Could not determine IAM role"}},
        {"error500_credentials", nullptr, "FILEKEY", {1, 1, 1, 6}, 5, error,
            {"Cannot read security credentials from " + peer(kRole)}},
        {"invalid_credentials", nullptr, "FILEKEY", {1, 1, 1, 1}, 0, error,
            {"Got invalid security credentials from", "\"Token\": \"<redacted>\""}},
        // A role named in the environment skips the list; one the instance does not have is a 404.
        {"normal", "mdx-test-role", "ASIAMETADATAEXAMPLE", {1, 1, 0, 1}, 0, error, {}},
        {"normal", "no-such-role", "FILEKEY", {1, 1, 0, 0}, 0, error,
            {"Cannot read security credentials from " + peer(kBase + "iam/security-credentials/no-such-role")}},
    };
    // clang-format on
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + (c.iamRole ? c.iamRole : ""));
        setMode(c.mode);
        vars.set("IAM_ROLE", c.iamRole ? std::optional<std::string>(c.iamRole) : std::nullopt);
        LogCapture caught;
        int const waitsBefore = waits;
        auto const found = LmAwsAuth().getCredentials(now());
        ASSERT_TRUE(found);
        EXPECT_EQ(found->accessKeyId, c.keyId);
        QJsonObject const stats = rawJson(peer("/__stats"));
        EXPECT_EQ(counts(stats), c.counts);
        EXPECT_EQ(waits - waitsBefore, c.waits);
        for (std::string const& message : c.logs)
            EXPECT_EQ(caught.count(c.level, message), 1) << message;
        EXPECT_EQ(caught.count(error, "metadata-session-token-EXAMPLE"), 0);
        // The GETs carry the token, or none when there is none.
        QJsonArray const tokens = stats.value("tokens").toArray();
        for (QJsonValue const& sent : stats.value("token_headers").toObject())
            for (QJsonValue const& token : sent.toArray())
                EXPECT_EQ(token, tokens.isEmpty() ? QJsonValue() : tokens.at(0));
    }
}

TEST_F(Metadata, aMissingOrSilentServiceIsGivenUpForTheProcess)
{
    // Nothing listens: noticed quickly, and a service that appears later is not asked.
    vars.set("MDX_EC2_METADATA_ADDRESS", "127.0.0.1:9");
    auto const t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(LmAwsAuth().getCredentials(now())->accessKeyId, "FILEKEY");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    vars.set("MDX_EC2_METADATA_ADDRESS", "127.0.0.1:" + env("MDX_EC2_PORT"));
    EXPECT_EQ(LmAwsAuth().getCredentials(now())->accessKeyId, "FILEKEY");
    EXPECT_EQ(counts(), (std::vector<int>{0, 0, 0, 0}));
    LmAwsAuth::resetInstanceProbe();
    EXPECT_EQ(LmAwsAuth().getCredentials(now())->accessKeyId, "ASIAMETADATAEXAMPLE");

    // Connections open but no request gets an answer: the region read turns the verdict.
    LmAwsAuth::resetInstanceProbe();
    setMode("hangup");
    EXPECT_EQ(LmAwsAuth().getCredentials(now())->accessKeyId, "FILEKEY");
    setMode("normal");
    EXPECT_EQ(LmAwsAuth().getCredentials(now())->accessKeyId, "FILEKEY");
    EXPECT_EQ(counts(), (std::vector<int>{0, 0, 0, 0}));
}

TEST_F(Metadata, eightThreadsAtOnceRenewOnce)
{
    setMode("normal", "delay=0.3");
    LmAwsAuth auth;
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    Strings found(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (++ready; ready < kThreads;)
                std::this_thread::yield();
            Strings headers;
            auth.prepareRequest("GET", "s3://b/k", headers);
            found[i] = headers.empty() ? "" : headers.back();
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (std::string const& line : found)
        EXPECT_NE(line.find("Credential=ASIAMETADATAEXAMPLE/"), std::string::npos) << line;
    EXPECT_EQ(counts(), (std::vector<int>{1, 1, 1, 1}));
}

// ============================================ the live check: botocore

TEST_F(Aws, theBotocorePeerTakesEveryS3OperationAndRefusesWhatIsWronglySigned)
{
    std::string const port = env("MDX_SIGV4_PORT");
    if (port.empty())
        GTEST_SKIP() << "sigv4_peer.py did not start (python3-botocore missing?)";
    vars.set("MDX_S3_DOMAIN", "localhost:" + port);
    auto const control = [&](std::string const& path) { return "https://127.0.0.1:" + port + path; };
    ASSERT_EQ(rawRequest("POST", control("/__reset")).getResponseCode(), 200);
    LmCurlClient* client = LmCurlClient::instance();
    auto const auth = client->helper()->awsAuth();
    std::vector<std::string> seen; // what the peer answered, and to whom
    auto const answered = [&] {
        seen.clear();
        for (QJsonValue const& v : rawJson(control("/__stats")).value("requests").toArray()) {
            QJsonObject const r = v.toObject();
            seen.push_back((r.value("method").toString() + " " + QString::number(r.value("status").toInt()) +
                            " " + r.value("access_key").toString() + " " + r.value("region").toString())
                               .toStdString());
        }
        return seen.size();
    };
    QByteArray body(300000, '\0');
    for (int i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 7 + i / 251);
    std::string const md5 = QCryptographicHash::hash(body, QCryptographicHash::Md5).toBase64().toStdString();
    std::string const object = "s3://mdx-bucket/dir/object.bin";
    client->setChunkSizeForPartialRequests(64 * 1024);
    for (auto const& identity : {makeCredentials("AKIDSIGV4PLAIN", "sigv4/plain/SECRETKEY", "us-east-1"),
                                 makeCredentials("ASIASIGV4TOKEN", "sigv4/token/SECRETKEY", "eu-central-1",
                                                 "sigv4-session-token/EXAMPLE==")}) {
        SCOPED_TRACE(identity->accessKeyId.toStdString());
        auth->setCredentials(identity);
        Strings headers{"Content-MD5: " + md5};
        LmCurlResponse const put = client->put(auth->prepareRequest("PUT", object, headers), headers, body);
        ASSERT_EQ(put.getResponseCode(), 200) << put.getPayload();
        // Ranges in parallel: every one signed on its own headers, the range itself outside the signature.
        LmCurlDownloadStream stream = client->read(object, true);
        std::string const read(std::istreambuf_iterator<char>(stream), {});
        EXPECT_TRUE(read == body.toStdString())
            << read.size() << " bytes, first difference at "
            << std::mismatch(read.begin(), read.end(), body.begin()).first - read.begin();
        EXPECT_NE(stream.httpStatus().next, nullptr);
        EXPECT_EQ(client->head(object).contentLength(), body.size());
        LmHttpStatus status;
        QByteArray const started =
            client->postBytesRaw("s3://mdx-bucket/big.bin?uploads=", "<x/>", "a/b", status);
        EXPECT_TRUE(started.contains("<UploadId>")) << started.constData();
        EXPECT_TRUE(client->deleteObject(object));
        answered();
        for (std::string const& line : seen)
            EXPECT_NE(line.find(" 20"), std::string::npos) << line;
        ASSERT_TRUE(client->helper()->awsAuth()->getCredentials(QDateTime::currentDateTimeUtc()));
        ASSERT_EQ(rawRequest("POST", control("/__reset")).getResponseCode(), 200);
    }

    // A delete succeeds on 204 and 404 only, and is never retried.
    for (auto const& [answer, success] :
         std::vector<std::pair<int, bool>>{{404, true}, {500, false}, {200, false}}) {
        ASSERT_EQ(
            rawRequest("POST", control("/__fail?count=1&status=" + std::to_string(answer))).getResponseCode(),
            200);
        EXPECT_EQ(client->deleteObject(object), success) << answer;
    }
    EXPECT_EQ(answered(), 3u);
    ASSERT_EQ(rawRequest("POST", control("/__reset")).getResponseCode(), 200);

    // A retry is signed anew: credentials changed between the tries are the ones used.
    ASSERT_EQ(rawRequest("POST", control("/__fail?count=1&status=503")).getResponseCode(), 200);
    client->setRetrySleeper([&](long long) {
        auth->setCredentials(makeCredentials("AKIDSIGV4PLAIN", "sigv4/plain/SECRETKEY", "eu-central-1"));
    });
    EXPECT_EQ(client->read(object, false).httpStatus().responseCode, 200);
    EXPECT_EQ(answered(), 2u);
    EXPECT_EQ(seen[1], "GET 200 AKIDSIGV4PLAIN eu-central-1");

    // A wrong secret, and a signed digest changed after signing, are refused and not retried.
    ASSERT_EQ(rawRequest("POST", control("/__reset")).getResponseCode(), 200);
    Strings headers{"Content-MD5: " + md5};
    std::string const url = auth->prepareRequest("PUT", object, headers);
    headers[0] =
        "Content-MD5: " + QCryptographicHash::hash("x", QCryptographicHash::Md5).toBase64().toStdString();
    LmCurlResponse const tampered = client->put(url, headers, "x");
    EXPECT_EQ(tampered.getResponseCode(), 403);
    EXPECT_NE(tampered.getPayload().find("SignatureDoesNotMatch"), std::string::npos);
    auth->setCredentials(makeCredentials("AKIDSIGV4PLAIN", "not-the-secret", "us-east-1"));
    EXPECT_EQ(client->read(object, false).httpStatus().responseCode, 403);
    EXPECT_EQ(answered(), 2u);
    EXPECT_EQ(log.count(McLogFile::LevelError, "GET " + object + " unrecoverable error 403"), 1);
}

} // namespace
