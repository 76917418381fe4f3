// S3 credentials and Signature Version 4. Signatures are checked against stored vectors that
// botocore produced, and once live by sigv4_peer.py, which recomputes every signature with botocore
// and refuses a wrong one with 403 as the real service does (selftest.py proves the refusal).
// Credentials come from a file or from the instance metadata peer (ec2_metadata_peer.py);
// run_with_peers.py --with aws starts both.
#include "support/PeerRequests.h"
#include "support/TestSupport.h"

#include <mdxlib/cloudauth/LmAwsAuth.h>
#include <mdxlib/curl/LmCurlClient.h>
#include <mdxlib/platform/McLogFile.h>

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QLocale>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <tuple>

namespace {

using Strings = std::vector<std::string>;
using mdxtest::LogCapture;
using mdxtest::peerJson;
using mdxtest::peerPort;
using mdxtest::peerRequest;
using mdxtest::ScopedEnv;

char const kExampleSecret[] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"; // from AWS's documentation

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

class Aws : public ::testing::Test
{
protected:
    void SetUp() override
    {
        vars.set("MDX_EC2_METADATA_ADDRESS", "127.0.0.1:9").set("AWS_CONFIG_FILE", missing);
        vars.unset("IAM_ROLE").unset("MDX_CONFIG").unset("MDX_S3_DOMAIN");
        LmAwsAuth::resetInstanceProbe();
    }
    void TearDown() override
    {
        LmCurlClient::instance()->setRetrySleeper(nullptr);
        LmCurlClient::instance()->setChunkSizeForPartialRequests(12582912);
        LmCurlClient::instance()->helper()->awsAuth()->setCredentials(nullptr);
        LmAwsAuth::resetInstanceProbe();
    }
    // A file of the temporary folder, by default a new one.
    std::string configFile(QByteArray const& text, QString name = QString())
    {
        QString const path =
            QDir(dir.path()).filePath(name.isEmpty() ? "config-" + QString::number(++files) : name);
        EXPECT_TRUE(mdxtest::writeFile(path, text));
        return path.toStdString();
    }

    QTemporaryDir dir;
    std::string missing = QDir(dir.path()).filePath("no-such-config").toStdString();
    ScopedEnv vars;
    LogCapture log;
    int files = 0;
};

// ================================================================ signing

// By botocore 1.43 (S3SigV4Auth, UNSIGNED-PAYLOAD, over the headers that SignedHeaders names, as
// sigv4_peer.py signs) for AWS's example key. Of several Content-MD5 lines the last is signed, other
// headers are not; the query is signed as the caller wrote it; a local time (novEast: nov two hours
// east, already the next day there) is taken in UTC.
void expectBotocoreSignatures()
{
    char const session[] = "FwoGZXIvYXdzEXAMPLE//session+token=",
               md5[] = "Content-MD5: 1B2M2Y8AsgTpgAmY7PhCfg==";
    QDateTime const may = utc(2013, 5, 24, 0, 0, 0), nov = utc(2026, 11, 13, 23, 44, 29),
                    novEast = QDateTime(QDate(2026, 11, 14), QTime(1, 44, 29), Qt::OffsetFromUTC, 7200);
    std::string const plain = "host;x-amz-content-sha256;x-amz-date",
                      withToken = plain + ";x-amz-security-token";
    // Verb, URL, the caller's headers, region, token, time, the signed headers and the signature.
    using Case = std::tuple<char const*, char const*, Strings, char const*, char const*, QDateTime,
                            std::string, char const*>;
    // clang-format off
    Case const cases[] = {
        {"PUT", "s3://examplebucket/test.txt", {"Content-Type: text/plain", "Content-MD5: first==", md5},
         "us-east-1", session, may, "content-md5;" + withToken,
         "129c63573cfe357d57d9becf60fbbf1ba5c058c25ad5ceae37d4d38f1cfd9a8d"},
        {"POST", "s3://examplebucket/?delete=", {md5}, "us-east-1", "", may,
         "content-md5;" + plain, "fc18ae013a228d14e0add1f6ad1b80260d25fbe4365da8d24770e538a4cdd18a"},
        {"PUT", "s3://examplebucket/dir/big.bin?partNumber=2&uploadId=VXBsb2FkSUQ", {"Content-Length: 3"},
         "eu-central-1", session, nov, withToken,
         "3de32454c1bd159ff017fdc8d8851a016f888cd3aeed3d1640dbe24a94bc0749"},
        {"HEAD", "s3://examplebucket/dir/sub/obj.dcm", {}, "eu-central-1", "", novEast,
         plain, "d586ae669a5004fb26580f199886205edb8a0d613b736ed23796cec8c802b3f7"},
    };
    // clang-format on
    for (auto const& [verb, url, callers, region, token, time, signedHeaders, signature] : cases) {
        SCOPED_TRACE(std::string(verb) + " " + url);
        QDateTime const now = time.toUTC();
        auto const credentials =
            makeCredentials("AKIAIOSFODNN7EXAMPLE", kExampleSecret, region, token, {}, now.date());
        Strings headers = callers;
        std::string const host = std::string("examplebucket.s3.") + region + ".amazonaws.com";
        EXPECT_EQ(LmAwsAuth::signRequest(verb, url, headers, credentials.get(), time),
                  "https://" + host + (url + std::strlen("s3://examplebucket")));
        std::string const amzDate = QLocale::c().toString(now, "yyyyMMdd'T'hhmmss'Z'").toStdString();
        Strings expected = callers;
        expected.insert(expected.end(), {"Host: " + host, "X-Amz-Content-SHA256: UNSIGNED-PAYLOAD",
                                         "X-Amz-Date: " + amzDate});
        if (*token)
            expected.push_back("X-Amz-Security-Token: " + std::string(token));
        expected.push_back("Authorization: AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/" +
                           amzDate.substr(0, 8) + "/" + region +
                           "/s3/aws4_request, SignedHeaders=" + signedHeaders + ", Signature=" + signature);
        EXPECT_EQ(headers, expected);
    }
}

TEST(AwsSigning, signaturesMatchStoredBotocoreVectors)
{
    expectBotocoreSignatures();
}

TEST(AwsSigning, signaturesMatchStoredBotocoreVectorsWhateverTheSystemLanguage)
{
    // Qt reads the system locale once per process: a fresh copy of the binary runs with an Arabic one,
    // whose digits must not reach a date of the signature.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("LC_ALL", "ar_EG.UTF-8", 1);
            if (QDate(2026, 11, 13).toString("yyyy") == "2026")
                std::_Exit(3); // the locale did not take effect: the test proves nothing
            expectBotocoreSignatures();
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Aws, credentialsWith119SecondsLeftAreRenewedWith120NotYetAndADayRollReKeysACopy)
{
    vars.set("AWS_CONFIG_FILE",
             configFile("aws_access_key_id=FILEKEY\naws_secret_access_key=fs\nregion=us-east-1\n"));
    QDateTime const now = utc(2026, 11, 13, 12, 0, 0);
    for (int left : {120, 119, -3600}) {
        LmAwsAuth auth;
        auth.setCredentials(
            makeCredentials("OLDKEY", "old", "us-east-1", "t", now.addSecs(left), now.date()));
        auto const found = auth.getCredentials(now);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->accessKeyId, left >= 120 ? "OLDKEY" : "FILEKEY") << left;
    }

    // Past midnight the same credentials sign with a new key, from a copy: no network, no file.
    QDateTime const evening = utc(2026, 11, 13, 23, 59, 59), morning = evening.addSecs(2);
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
    // Whoever still holds the old object signs on with yesterday's key.
    EXPECT_EQ(old->dateStamp, "20261113");
    EXPECT_EQ(old->signingKey, oldKey);
}

TEST_F(Aws, configFileTopLevelDefaultSectionOrHomeFolderAndWhatIsMissing)
{
    configFile("[default]\naws_access_key_id=AKIDHOME\naws_secret_access_key=home\nregion=us-east-2\n",
               "home/.aws/config");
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
        {missing, nullptr, nullptr},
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
    EXPECT_EQ(log.count(McLogFile::LevelError, "AWS config file " + missing + " does not exist"), 1);
}

// =============================================== instance metadata service

class Metadata : public Aws
{
protected:
    void SetUp() override
    {
        Aws::SetUp();
        if (peerPort("MDX_EC2_PORT").empty())
            GTEST_SKIP() << "run through run_with_peers.py --with aws";
        vars.set("AWS_CONFIG_FILE", configFile("[default]\naws_access_key_id = FILEKEY\n"
                                               "aws_secret_access_key = file/secret\nregion = eu-west-1\n"));
        vars.set("MDX_EC2_METADATA_ADDRESS", "127.0.0.1:" + peerPort("MDX_EC2_PORT"));
        LmCurlClient::instance()->setRetrySleeper([this](long long) { ++waits; });
        setMode("normal");
    }

    std::string peer(std::string const& path) const
    {
        return "http://127.0.0.1:" + peerPort("MDX_EC2_PORT") + path;
    }
    void setMode(std::string const& name, std::string const& options = "")
    {
        ASSERT_EQ(peerRequest("POST", peer("/__mode?name=" + name + "&" + options)).getResponseCode(), 200);
    }
    // How often the token, the region, the role list and the role were asked for.
    std::vector<int> counts(QJsonObject stats = QJsonObject()) const
    {
        QJsonObject const asked =
            (stats.isEmpty() ? peerJson(peer("/__stats")) : stats).value("requests").toObject();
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

TEST_F(Metadata, eightThreadsAtOnceFetchTokenRegionAndRoleOnce)
{
    setMode("normal", "delay=0.3&expires_in=3600&region=eu-north-1");
    vars.set("MDX_S3_DOMAIN", "example.localhost");
    LmAwsAuth auth;
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    Strings found(kThreads); // the URL and the signature line of each
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (++ready; ready < kThreads;)
                std::this_thread::yield();
            Strings headers;
            std::string const url = auth.prepareRequest("GET", "s3://b/k", headers);
            found[i] = url + " " + (headers.empty() ? "" : headers.back());
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    std::string const expected =
        "https://b.s3.eu-north-1.example.localhost/k Authorization: AWS4-HMAC-SHA256 "
        "Credential=ASIAMETADATAEXAMPLE/"; // the instance's region and key
    for (std::string const& line : found)
        EXPECT_EQ(line.substr(0, expected.size()), expected);
    QJsonObject const stats = peerJson(peer("/__stats"));
    EXPECT_EQ(counts(stats), (std::vector<int>{1, 1, 1, 1}));
    EXPECT_EQ(stats.value("ttl_headers").toArray(), QJsonArray{"21600"});
    auto const kept = auth.getCredentials(now());
    EXPECT_EQ(kept->secretAccessKey, "metadata/secret/EXAMPLEKEY");
    EXPECT_EQ(kept->token, "metadata-session-token-EXAMPLE");
    EXPECT_NEAR(static_cast<double>(now().secsTo(kept->expiration)), 3600.0, 60.0);
}

TEST_F(Metadata, everyFailureModeFallsBackOrGoesOnAsItShouldAndKeepsSecretsOutOfTheLog)
{
    // Mode, IAM_ROLE, the key found, how often the token, region, role list and role were asked for,
    // the retry waits, and the log lines at their level.
    int const error = McLogFile::LevelError;
    // clang-format off
    std::tuple<char const*, char const*, char const*, std::vector<int>, int, int, Strings> const cases[] = {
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
    for (auto const& [mode, iamRole, keyId, asked, retries, level, logs] : cases) {
        SCOPED_TRACE(std::string(mode) + " " + (iamRole ? iamRole : ""));
        setMode(mode);
        vars.set("IAM_ROLE", iamRole ? std::optional<std::string>(iamRole) : std::nullopt);
        LogCapture caught;
        int const waitsBefore = waits;
        auto const found = LmAwsAuth().getCredentials(now());
        ASSERT_TRUE(found);
        EXPECT_EQ(found->accessKeyId, keyId);
        QJsonObject const stats = peerJson(peer("/__stats"));
        EXPECT_EQ(counts(stats), asked);
        EXPECT_EQ(waits - waitsBefore, retries);
        for (std::string const& message : logs)
            EXPECT_EQ(caught.count(level, message), 1) << message;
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
    vars.set("MDX_EC2_METADATA_ADDRESS", "127.0.0.1:" + peerPort("MDX_EC2_PORT"));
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

// ============================================ the live check: botocore

TEST_F(Aws, theBotocorePeerTakesEveryS3OperationAndEveryRetryIsSignedAnew)
{
    std::string const port = peerPort("MDX_SIGV4_PORT");
    if (port.empty())
        GTEST_SKIP() << "sigv4_peer.py did not start (python3-botocore missing?)";
    vars.set("MDX_S3_DOMAIN", "localhost:" + port);
    // The peer's control paths: forgetting, failing the next requests, and what it answered to whom.
    auto const control = [&](std::string const& path) {
        EXPECT_EQ(peerRequest("POST", "https://127.0.0.1:" + port + path).getResponseCode(), 200) << path;
    };
    auto const requests = [&] {
        return peerJson("https://127.0.0.1:" + port + "/__stats").value("requests").toArray();
    };
    control("/__reset");
    LmCurlClient* client = LmCurlClient::instance();
    auto const auth = client->helper()->awsAuth();
    QByteArray const body = QByteArray("0123456789abcdefghijklmnopqrstuvwxyz").repeated(8000); // 36 a period
    std::string const md5 = QCryptographicHash::hash(body, QCryptographicHash::Md5).toBase64().toStdString();
    std::string const object = "s3://mdx-bucket/dir/object.bin";
    client->setChunkSizeForPartialRequests(64 * 1024);
    auth->setCredentials(makeCredentials("ASIASIGV4TOKEN", "sigv4/token/SECRETKEY", "eu-central-1",
                                         "sigv4-session-token/EXAMPLE=="));
    Strings headers{"Content-MD5: " + md5};
    LmCurlResponse const put = client->put(auth->prepareRequest("PUT", object, headers), headers, body);
    ASSERT_EQ(put.getResponseCode(), 200) << put.getPayload();
    // Ranges in parallel: every one signed on its own headers, the range itself outside the signature.
    LmCurlDownloadStream stream = client->read(object, true);
    std::string const read(std::istreambuf_iterator<char>(stream), {});
    EXPECT_TRUE(read == body.toStdString()) << read.size() << " bytes";
    EXPECT_NE(stream.httpStatus().next, nullptr);
    EXPECT_EQ(client->head(object).contentLength(), body.size());
    LmHttpStatus status;
    QByteArray const started =
        client->postBytesRaw("s3://mdx-bucket/big.bin?uploads=", "<x/>", "a/b", status);
    EXPECT_TRUE(started.contains("<UploadId>")) << started.constData();
    EXPECT_TRUE(client->deleteObject(object));

    // A delete succeeds on 204 and 404 only, and is never retried.
    control("/__reset");
    for (auto const& [answer, success] :
         std::vector<std::pair<int, bool>>{{404, true}, {500, false}, {200, false}}) {
        control("/__fail?count=1&status=" + std::to_string(answer));
        EXPECT_EQ(client->deleteObject(object), success) << answer;
    }
    EXPECT_EQ(requests().size(), 3);

    // A retry is signed anew: credentials changed between the tries are the ones used.
    control("/__reset");
    control("/__fail?count=1&status=503");
    client->setRetrySleeper([&](long long) {
        auth->setCredentials(makeCredentials("AKIDSIGV4PLAIN", "sigv4/plain/SECRETKEY", "eu-central-1"));
    });
    EXPECT_EQ(client->read(object, false).httpStatus().responseCode, 200);
    QJsonArray const tries = requests();
    ASSERT_EQ(tries.size(), 2);
    EXPECT_EQ(tries[1].toObject().value("access_key"), "AKIDSIGV4PLAIN");
}

} // namespace
