// The client's URL rules, request building and S3 signing, without a
// network: provider URLs (Google, Azure, WADO), transfer syntaxes, session
// identifiers, first ranges, file-server settings, path and socket helpers,
// and every rule of the S3 signature. Signatures are checked three ways: a
// recomputation with OpenSSL in this file, values that botocore produced
// for the same inputs, and AWS's published signing example.
#include <mdxlib/cloudauth/LmAwsAuth.h>
#include <mdxlib/curl/LmCurlClient.h>
#include <mdxlib/curl/LmCurlDownload.h>
#include <mdxlib/platform/ExResource.h>
#include <mdxlib/platform/McFilename.h>
#include <mdxlib/platform/McLogFile.h>
#include <mdxlib/platform/McSocket.h>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QTemporaryDir>
#include <QTime>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// ------------------------------------------------------------- helpers

// Sets and unsets environment variables for one test and puts them back
// afterwards; the parameter store is re-read each time, so the library sees
// the change at once.
class ScopedEnv
{
public:
    ScopedEnv() = default;
    ScopedEnv(ScopedEnv const&) = delete;
    ScopedEnv& operator=(ScopedEnv const&) = delete;
    ~ScopedEnv()
    {
        for (auto it = mSaved.rbegin(); it != mSaved.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
        ExResource::reloadConfiguration();
    }
    ScopedEnv& set(std::string const& name, std::string const& value)
    {
        remember(name);
        setenv(name.c_str(), value.c_str(), 1);
        ExResource::reloadConfiguration();
        return *this;
    }
    ScopedEnv& unset(std::string const& name)
    {
        remember(name);
        unsetenv(name.c_str());
        ExResource::reloadConfiguration();
        return *this;
    }

private:
    void remember(std::string const& name)
    {
        for (auto const& entry : mSaved)
            if (entry.first == name)
                return;
        char const* value = std::getenv(name.c_str());
        mSaved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> mSaved;
};

// Every log message while it lives, from any thread.
class LogCapture
{
public:
    LogCapture()
    {
        getTheLogInstance()->setWriteCallback([this](int level, std::string const& message) {
            std::lock_guard<std::mutex> lock(mMutex);
            mMessages.emplace_back(level, message);
        });
    }
    ~LogCapture() { getTheLogInstance()->setWriteCallback(nullptr); }
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;

    int count(int level, std::string const& part) const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        int n = 0;
        for (auto const& [l, m] : mMessages)
            if (l == level && m.find(part) != std::string::npos)
                ++n;
        return n;
    }
    int errors() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        int n = 0;
        for (auto const& entry : mMessages)
            n += entry.first == McLogFile::LevelError;
        return n;
    }
    // The text behind marker in the last message that holds it.
    std::string after(std::string const& marker) const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (auto it = mMessages.rbegin(); it != mMessages.rend(); ++it) {
            size_t const at = it->second.find(marker);
            if (at != std::string::npos)
                return it->second.substr(at + marker.size());
        }
        return std::string();
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mMessages.clear();
    }

private:
    mutable std::mutex mMutex;
    std::vector<std::pair<int, std::string>> mMessages;
};

// A loopback port on which nothing listens: bound for a moment, then
// released. Nobody else binds it again within a test's time.
int closedPort()
{
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool contains(std::vector<std::string> const& lines, std::string const& line)
{
    for (std::string const& l : lines)
        if (l == line)
            return true;
    return false;
}

bool hasPrefix(std::vector<std::string> const& lines, std::string const& prefix)
{
    for (std::string const& l : lines)
        if (l.rfind(prefix, 0) == 0)
            return true;
    return false;
}

bool writeFile(QString const& path, QByteArray const& text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(text) == text.size();
}

// ------------------------------------------- independent SigV4 arithmetic

std::string hmacSha256(std::string const& key, std::string const& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<unsigned char const*>(data.data()), data.size(), out, &length);
    return std::string(reinterpret_cast<char const*>(out), length);
}

std::string toHex(std::string const& bytes)
{
    static char const digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

std::string sha256Hex(std::string const& data)
{
    unsigned char out[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(data.data()), data.size(), out);
    return toHex(std::string(reinterpret_cast<char const*>(out), sizeof out));
}

std::string signingKey(std::string const& secret, std::string const& date, std::string const& region,
                       std::string const& service)
{
    return hmacSha256(hmacSha256(hmacSha256(hmacSha256("AWS4" + secret, date), region), service),
                      "aws4_request");
}

std::string signature(std::string const& key, std::string const& amzDate, std::string const& scope,
                      std::string const& canonicalRequest)
{
    std::string const toSign =
        "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + sha256Hex(canonicalRequest);
    return toHex(hmacSha256(key, toSign));
}

std::string bytes(QByteArray const& data)
{
    return std::string(data.constData(), static_cast<size_t>(data.size()));
}

// The example identity of AWS's documentation.
char const kExampleKeyId[] = "AKIAIOSFODNN7EXAMPLE";
char const kExampleSecret[] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
char const kSessionToken[] = "FwoGZXIvYXdzEXAMPLE//session+token=";

std::shared_ptr<LmAwsAuth::Credentials> makeCredentials(QByteArray const& keyId, QByteArray const& secret,
                                                        QByteArray const& region, std::string const& token,
                                                        QDateTime const& expiration, QDate const& day)
{
    auto credentials = std::make_shared<LmAwsAuth::Credentials>();
    credentials->accessKeyId = keyId;
    credentials->secretAccessKey = secret;
    credentials->region = region;
    credentials->token = token;
    credentials->expiration = expiration;
    LmAwsAuth::computeSecreteSigV4(credentials, day);
    return credentials;
}

QDateTime utc(int y, int mo, int d, int h, int mi, int s)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
}

// A request as createDownloadRequest builds it. The request never runs:
// it leaves the multi handle unstarted and is marked done, so that deleting
// it does not drive a transfer.
struct Built
{
    std::string url;
    std::vector<std::string> headers;
    int64_t from = 0;
    int64_t to = -1;
    bool head = false;
};

Built build(std::string const& url, QByteArray const& post = QByteArray(),
            std::vector<std::string> headers = {}, int flags = 0)
{
    LmCurlDownloadRequest* request =
        LmCurlClient::instance()->createDownloadRequest(url, post, std::move(headers), flags);
    Built built{request->mUrl, request->mHeaders, request->mFrom, request->mTo, request->mIsHead};
    request->removeFromMulti();
    request->mDone = true;
    delete request;
    return built;
}

// ================================================================ Google

TEST(GoogleUrl, keyBecomesOneSegmentBehindTheBucket)
{
    ScopedEnv env;
    env.unset("MDX_CONFIG")
        .unset("MDX_GCS_ENDPOINT")
        .unset("MDX_GCS_DOWNLOAD_ENDPOINT")
        .unset("MDX_GCS_UPLOAD_ENDPOINT");
    std::string const plain = "https://storage.googleapis.com/";
    EXPECT_EQ(LmCurlHelper::convertGoogleUrl("gs://b/x/y/z", false, false), plain + "b/x%2Fy%2Fz");
    EXPECT_EQ(LmCurlHelper::convertGoogleUrl("gs://b/x/", false, false), plain + "b/x%2F");
    EXPECT_EQ(LmCurlHelper::convertGoogleUrl("gs://b", false, false), plain + "b");
    EXPECT_EQ(LmCurlHelper::convertGoogleUrl("gs://b/", false, false), plain + "b/");
    EXPECT_EQ(LmCurlHelper::convertGoogleUrl("gs://b/x//y", false, false), plain + "b/x%2F%2Fy");
    // Any number of slashes in front of the bucket.
    EXPECT_EQ(LmCurlHelper::convertGoogleUrl("gs:////b/k", false, false), plain + "b/k");
    // Nothing but the slashes is escaped.
    EXPECT_EQ(LmCurlHelper::convertGoogleUrl("gs://b/a b/c?d=e&f", false, false), plain + "b/a b%2Fc?d=e&f");
}

TEST(GoogleUrl, endpointByTransferAndDirection)
{
    ScopedEnv env;
    env.unset("MDX_CONFIG")
        .unset("MDX_GCS_ENDPOINT")
        .unset("MDX_GCS_DOWNLOAD_ENDPOINT")
        .unset("MDX_GCS_UPLOAD_ENDPOINT");
    EXPECT_EQ(LmCurlHelper::convertGoogleUrl("gs://b/x/y", true, false),
              "https://storage.googleapis.com/b/x%2Fy");
    EXPECT_EQ(LmCurlHelper::convertGoogleUrl("gs://b/x/y", true, true),
              "https://storage.googleapis.com/upload/storage/v1/b/b/x%2Fy");
    EXPECT_EQ(LmCurlHelper::convertGoogleUrl("gs://b/x/y", false, true),
              "https://storage.googleapis.com/b/x%2Fy");

    // The three endpoints are separate settings.
    env.set("MDX_GCS_ENDPOINT", "https://gcs.localhost:1/plain/")
        .set("MDX_GCS_DOWNLOAD_ENDPOINT", "https://gcs.localhost:1/down/")
        .set("MDX_GCS_UPLOAD_ENDPOINT", "https://gcs.localhost:1/up/");
    EXPECT_EQ(LmCurlHelper::convertGoogleUrl("gs://b/k", false, false), "https://gcs.localhost:1/plain/b/k");
    EXPECT_EQ(LmCurlHelper::convertGoogleUrl("gs://b/k", false, true), "https://gcs.localhost:1/plain/b/k");
    EXPECT_EQ(LmCurlHelper::convertGoogleUrl("gs://b/k", true, false), "https://gcs.localhost:1/down/b/k");
    EXPECT_EQ(LmCurlHelper::convertGoogleUrl("gs://b/k", true, true), "https://gcs.localhost:1/up/b/k");
}

// ================================================================= Azure

TEST(AzureUrl, accountNamesGetTheServiceSuffix)
{
    ScopedEnv env;
    env.unset("MDX_CONFIG").unset("MDX_AZURE_BLOB_SUFFIX");
    EXPECT_EQ(LmCurlHelper::convertAzureUrl("az://acct/c/b"), "https://acct.blob.core.windows.net/c/b");
    EXPECT_EQ(LmCurlHelper::convertAzureUrl("az://acct/c/dir/b?comp=block&blockid=QQ%3D%3D"),
              "https://acct.blob.core.windows.net/c/dir/b?comp=block&blockid=QQ%3D%3D");
    // A host with a dot or a port is a full host name.
    EXPECT_EQ(LmCurlHelper::convertAzureUrl("az://host.example:10000/c/b"), "https://host.example:10000/c/b");
    EXPECT_EQ(LmCurlHelper::convertAzureUrl("az://host:10000/c/b"), "https://host:10000/c/b");
    EXPECT_EQ(LmCurlHelper::convertAzureUrl("az://my.host/c"), "https://my.host/c");

    env.set("MDX_AZURE_BLOB_SUFFIX", ".blob.localhost:10000");
    EXPECT_EQ(LmCurlHelper::convertAzureUrl("az://acct/c/b"), "https://acct.blob.localhost:10000/c/b");
}

TEST(AzureUrl, malformedUrlsPassUnchanged)
{
    for (char const* url : {"az:nothing", "az://acct", "az:/acct/c/b", "az:", "", "azure"})
        EXPECT_EQ(LmCurlHelper::convertAzureUrl(url), url) << url;
}

// ================================================================== WADO

TEST(WadoUrl, uriForm)
{
    LmCurlHelper helper(nullptr);
    std::vector<std::string> headers;
    EXPECT_EQ(helper.convertWadoUrl("wa://pacs.example/wado/1.2.3/4.5.6/7.8.9", headers),
              "http://pacs.example/wado?requestType=WADO&studyUID=1.2.3&seriesUID=4.5.6&objectUID=7.8.9");
    EXPECT_TRUE(headers.empty());
    EXPECT_EQ(
        helper.convertWadoUrl("was://pacs.example:8443/wado/1.2.3/4.5.6/7.8.9", headers),
        "https://pacs.example:8443/wado?requestType=WADO&studyUID=1.2.3&seriesUID=4.5.6&objectUID=7.8.9");
    EXPECT_EQ(helper.convertWadoUrl("was://pacs.example:8443/wado/1.2.3/4.5.6/7.8.9_x124", headers),
              "https://pacs.example:8443/wado?requestType=WADO&studyUID=1.2.3&seriesUID=4.5.6&objectUID=7.8.9"
              "&transferSyntax=1.2.840.10008.1.2.4.90");
    EXPECT_EQ(helper.convertWadoUrl("wa://h/s/1/2/3_x2", headers),
              "http://h/"
              "s?requestType=WADO&studyUID=1&seriesUID=2&objectUID=3&transferSyntax=1.2.840.10008.1.2.4.70");
    EXPECT_TRUE(headers.empty()); // WADO-URI never adds a header
}

TEST(WadoUrl, rsForm)
{
    LmCurlHelper helper(nullptr);
    std::string const accept = "Accept: multipart/related; type=\"application/dicom\"";
    std::vector<std::string> headers{"X-Caller: kept"};
    EXPECT_EQ(helper.convertWadoUrl("wr://h/dicomweb/1.2.3/4.5.6/7.8.9", headers),
              "http://h/dicomweb/studies/1.2.3/series/4.5.6/instances/7.8.9");
    EXPECT_EQ(headers, (std::vector<std::string>{"X-Caller: kept", accept}));

    headers.clear();
    EXPECT_EQ(helper.convertWadoUrl("wrs://h:443/dicomweb/1.2.3/4.5.6/7.8.9_x126", headers),
              "https://h:443/dicomweb/studies/1.2.3/series/4.5.6/instances/7.8.9");
    EXPECT_EQ(headers, (std::vector<std::string>{accept + "; transfer-syntax=1.2.840.10008.1.2.4.80"}));
}

TEST(WadoUrl, noTransferSyntaxForZeroOrUnknownNumbers)
{
    LmCurlHelper helper(nullptr);
    std::string const accept = "Accept: multipart/related; type=\"application/dicom\"";
    for (char const* tail :
         {"_x0", "_x1", "_x100", "_x103", "_x129", "_x132", "_x147", "_x999", "_x", "_xabc"}) {
        SCOPED_TRACE(tail);
        std::vector<std::string> headers;
        std::string const uri = helper.convertWadoUrl(std::string("wa://h/p/1/2/3") + tail, headers);
        EXPECT_EQ(uri, "http://h/p?requestType=WADO&studyUID=1&seriesUID=2&objectUID=3");
        EXPECT_EQ(uri.find("transferSyntax"), std::string::npos);
        std::string const rs = helper.convertWadoUrl(std::string("wrs://h/p/1/2/3") + tail, headers);
        EXPECT_EQ(rs, "https://h/p/studies/1/series/2/instances/3");
        EXPECT_EQ(headers, std::vector<std::string>{accept});
    }
}

TEST(WadoUrl, fewerThanThreeSlashesGiveNothing)
{
    LmCurlHelper helper(nullptr);
    for (char const* url : {"", "wa", "wa://host", "wa:/a/b", "wr://h", "wrs:/a/b_x2", "was://h_x2/a/b/c"}) {
        SCOPED_TRACE(url);
        std::vector<std::string> headers;
        EXPECT_EQ(helper.convertWadoUrl(url, headers), "");
        EXPECT_TRUE(headers.empty());
    }
    // The tail starts at the first "_x": slashes behind it do not count.
    std::vector<std::string> headers;
    EXPECT_EQ(helper.convertWadoUrl("wa://h_x/1/2/3", headers), "");
}

TEST(WadoUrl, studySlashInsideTheSchemeGivesNothing)
{
    LmCurlHelper helper(nullptr);
    std::vector<std::string> headers;
    // "w/s..." has an "s" as third character, so the scheme is three long.
    EXPECT_EQ(helper.convertWadoUrl("w/s/a/b", headers), "");
    EXPECT_EQ(helper.convertWadoUrl("/a/b/c", headers), "");
    EXPECT_TRUE(headers.empty());
}

TEST(WadoUrl, transferSyntaxTableForEveryNumber)
{
    // Written out in full on purpose: a table computed the way the code
    // computes it would repeat its mistakes.
    std::map<int, std::string> const expected = {
        {2, "1.2.840.10008.1.2.4.70"},    {8, "1.2.840.10008.1.2.4.70"},    {104, "1.2.840.10008.1.2.1.99"},
        {105, "1.2.840.10008.1.2.5"},     {106, "1.2.840.10008.1.2.4.50"},  {107, "1.2.840.10008.1.2.4.51"},
        {108, "1.2.840.10008.1.2.4.52"},  {109, "1.2.840.10008.1.2.4.53"},  {110, "1.2.840.10008.1.2.4.54"},
        {111, "1.2.840.10008.1.2.4.55"},  {112, "1.2.840.10008.1.2.4.56"},  {113, "1.2.840.10008.1.2.4.57"},
        {114, "1.2.840.10008.1.2.4.58"},  {115, "1.2.840.10008.1.2.4.59"},  {116, "1.2.840.10008.1.2.4.60"},
        {117, "1.2.840.10008.1.2.4.61"},  {118, "1.2.840.10008.1.2.4.62"},  {119, "1.2.840.10008.1.2.4.63"},
        {120, "1.2.840.10008.1.2.4.64"},  {121, "1.2.840.10008.1.2.4.65"},  {122, "1.2.840.10008.1.2.4.66"},
        {123, "1.2.840.10008.1.2.4.70"},  {124, "1.2.840.10008.1.2.4.90"},  {125, "1.2.840.10008.1.2.4.91"},
        {126, "1.2.840.10008.1.2.4.80"},  {127, "1.2.840.10008.1.2.4.81"},  {128, "1.2.840.10008.1.2.4.100"},
        {133, "1.2.840.10008.1.2.4.101"}, {134, "1.2.840.10008.1.2.4.102"}, {135, "1.2.840.10008.1.2.4.103"},
        {136, "1.2.840.10008.1.2.4.104"}, {137, "1.2.840.10008.1.2.4.105"}, {138, "1.2.840.10008.1.2.4.106"},
        {139, "1.2.840.10008.1.2.4.94"},  {140, "1.2.840.10008.1.2.4.95"},  {141, "1.2.840.10008.1.2.4.107"},
        {142, "1.2.840.10008.1.2.4.108"}, {143, "1.2.840.10008.1.2.7.1"},   {144, "1.2.840.10008.1.2.7.2"},
        {145, "1.2.840.10008.1.2.7.3"},   {146, "1.2.840.10008.1.2.1.98"},
    };
    ASSERT_EQ(expected.size(), 41u);
    for (int number = 0; number <= 200; ++number) {
        auto const it = expected.find(number);
        EXPECT_EQ(LmCurlHelper::getTransferSyntaxUID(number), it == expected.end() ? "" : it->second)
            << "number " << number;
    }
    for (int number : {-1, -106, 201, 1000, 10106, INT_MAX, INT_MIN})
        EXPECT_EQ(LmCurlHelper::getTransferSyntaxUID(number), "") << "number " << number;
}

// ===================================================== building requests

class ClientRequests : public ::testing::Test
{
protected:
    void SetUp() override
    {
        client = LmCurlClient::instance();
        client->setSessionID("", false);
        client->setNumConcurrentRequestsPerFile(4);
        client->setChunkSizeForPartialRequests(12582912);
        // Every host below is a loopback name on a port where nothing
        // listens, should a request ever start. s3 URLs go without
        // credentials: no metadata service, no file.
        port = std::to_string(closedPort());
        env.set("MDX_EC2_METADATA_ADDRESS", "127.0.0.1:" + port)
            .set("AWS_CONFIG_FILE", QDir(dir.path()).filePath("missing").toStdString())
            .unset("MDX_CONFIG")
            .set("MDX_S3_DOMAIN", "localhost:" + port)
            .set("MDX_GCS_ENDPOINT", "https://gcs.localhost:" + port + "/")
            .set("MDX_GCS_DOWNLOAD_ENDPOINT", "https://gcs.localhost:" + port + "/download/")
            .set("MDX_GCS_UPLOAD_ENDPOINT", "https://gcs.localhost:" + port + "/upload/")
            .set("MDX_GCS_HOST", "gcs.localhost")
            .set("MDX_AZURE_BLOB_SUFFIX", ".blob.localhost:" + port);
        LmAwsAuth::resetInstanceProbe();
        client->helper()->awsAuth()->setCredentials(nullptr);
    }
    void TearDown() override
    {
        client->setSessionID("", false);
        client->setNumConcurrentRequestsPerFile(4);
        client->setChunkSizeForPartialRequests(12582912);
        client->helper()->setGoogleAuthorizationProvider(nullptr);
        client->helper()->setAzureAuthorizationProvider(nullptr);
        LmAwsAuth::resetInstanceProbe();
    }

    // http://h.localhost:<closed port>
    std::string plain(std::string const& rest) const { return "http://h.localhost:" + port + rest; }

    LmCurlClient* client = nullptr;
    std::string port;
    QTemporaryDir dir;
    ScopedEnv env;
};

TEST_F(ClientRequests, sessionIdentifierAsQueryParameter)
{
    client->setSessionID("S1", false);
    EXPECT_EQ(client->sessionID(), "S1");
    Built const noQuery = build(plain("/x"));
    EXPECT_EQ(noQuery.url, plain("/x?s=S1"));
    EXPECT_FALSE(hasPrefix(noQuery.headers, "Authorization:"));
    EXPECT_EQ(build(plain("/x?a=1")).url, plain("/x?a=1&s=S1"));
    EXPECT_EQ(build(plain("/dir/x?a=1&b=2")).url, plain("/dir/x?a=1&b=2&s=S1"));
}

TEST_F(ClientRequests, sessionIdentifierAsBearerToken)
{
    client->setSessionID("S2", true);
    Built const built = build(plain("/x?a=1"));
    EXPECT_EQ(built.url, plain("/x?a=1"));
    EXPECT_EQ(built.headers, std::vector<std::string>{"Authorization: Bearer S2"});
}

TEST_F(ClientRequests, noSessionIdentifierLeavesPlainUrlsAlone)
{
    Built const built = build(plain("/x?a=1"), QByteArray(), {"X-Caller: 1"});
    EXPECT_EQ(built.url, plain("/x?a=1"));
    EXPECT_EQ(built.headers, std::vector<std::string>{"X-Caller: 1"});
}

TEST_F(ClientRequests, providerUrlsNeverCarryTheSessionIdentifier)
{
    client->setSessionID("S3", false);
    EXPECT_EQ(build("gs://b/k/x").url, "https://gcs.localhost:" + port + "/download/b/k%2Fx");
    EXPECT_EQ(build("az://acct/c/b").url, "https://acct.blob.localhost:" + port + "/c/b");
    // Without credentials the S3 request goes out unsigned.
    Built const s3 = build("s3://bucket/key");
    EXPECT_EQ(s3.url, "https://bucket.s3.localhost:" + port + "/key");
    EXPECT_TRUE(s3.headers.empty());
    // Only the first two characters decide the provider.
    EXPECT_EQ(build("azure://acct/c/b").url, "https://acct.blob.localhost:" + port + "/c/b");
    client->setSessionID("S3", true);
    EXPECT_FALSE(hasPrefix(build("gs://b/k").headers, "Authorization:"));
}

TEST_F(ClientRequests, postsGetAnEmptyExpectAndGoogleUploadsTheUploadEndpoint)
{
    Built const post = build(plain("/x"), "body");
    EXPECT_TRUE(contains(post.headers, "Expect: "));
    EXPECT_FALSE(contains(build(plain("/x")).headers, "Expect: "));
    EXPECT_EQ(build("gs://b/k", "body").url, "https://gcs.localhost:" + port + "/upload/b/k");
    EXPECT_EQ(build("gs://b/k").url, "https://gcs.localhost:" + port + "/download/b/k");
}

TEST_F(ClientRequests, googleAndAzureAuthorizationLines)
{
    // Without a provider, or with one that has nothing, nothing is added.
    EXPECT_TRUE(build("gs://b/k").headers.empty());
    client->helper()->setGoogleAuthorizationProvider([] { return std::string(); });
    EXPECT_TRUE(build("gs://b/k").headers.empty());
    client->helper()->setGoogleAuthorizationProvider(
        [] { return std::string("Authorization: Bearer g-token"); });
    EXPECT_EQ(build("gs://b/k").headers,
              (std::vector<std::string>{"Authorization: Bearer g-token", "Host: gcs.localhost",
                                        "Cache-Control: no-transform"}));

    EXPECT_TRUE(build("az://acct/c/b").headers.empty());
    client->helper()->setAzureAuthorizationProvider(
        [] { return std::string("Authorization: Bearer a-token"); });
    EXPECT_EQ(build("az://acct/c/b").headers,
              (std::vector<std::string>{"Authorization: Bearer a-token", "Cache-Control: no-transform",
                                        "x-ms-version: 2020-04-08", "Host: acct.blob.localhost:" + port}));
    // The Host line needs a '/' at or behind position 8.
    std::vector<std::string> headers;
    client->helper()->addAzureAuthorizationHeader("https://h.localhost", headers);
    EXPECT_EQ(headers, (std::vector<std::string>{"Authorization: Bearer a-token",
                                                 "Cache-Control: no-transform", "x-ms-version: 2020-04-08"}));
}

TEST_F(ClientRequests, firstRangeIsAtLeast1025Bytes)
{
    client->setChunkSizeForPartialRequests(100);
    Built const small = build(plain("/x"), QByteArray(), {}, LmCurlClient::PartialRequests);
    EXPECT_EQ(small.from, 0);
    EXPECT_EQ(small.to, 1024);
    EXPECT_TRUE(contains(small.headers, "Range: bytes=0-1024"));

    client->setChunkSizeForPartialRequests(12582912);
    Built const large = build(plain("/x"), QByteArray(), {}, LmCurlClient::PartialRequests);
    EXPECT_EQ(large.to, 12582911);
    EXPECT_TRUE(contains(large.headers, "Range: bytes=0-12582911"));

    client->setChunkSizeForPartialRequests(1025);
    EXPECT_EQ(build(plain("/x"), QByteArray(), {}, LmCurlClient::PartialRequests).to, 1024);
    client->setChunkSizeForPartialRequests(1026);
    EXPECT_EQ(build(plain("/x"), QByteArray(), {}, LmCurlClient::PartialRequests).to, 1025);
}

TEST_F(ClientRequests, noFirstRangeWithOneConnectionAPostOrWithoutTheFlag)
{
    client->setChunkSizeForPartialRequests(100);
    client->setNumConcurrentRequestsPerFile(1);
    Built const single = build(plain("/x"), QByteArray(), {}, LmCurlClient::PartialRequests);
    EXPECT_EQ(single.to, -1);
    EXPECT_FALSE(hasPrefix(single.headers, "Range:"));

    client->setNumConcurrentRequestsPerFile(2);
    EXPECT_EQ(build(plain("/x"), QByteArray(), {}, LmCurlClient::PartialRequests).to, 1024);
    Built const post = build(plain("/x"), "body", {}, LmCurlClient::PartialRequests);
    EXPECT_EQ(post.to, -1);
    EXPECT_FALSE(hasPrefix(post.headers, "Range:"));
    EXPECT_EQ(build(plain("/x"), QByteArray(), {}, 0).to, -1);

    Built const head = build(plain("/x"), QByteArray(), {}, LmCurlClient::Head | LmCurlClient::Tolerate404);
    EXPECT_TRUE(head.head);
    EXPECT_EQ(head.to, -1);
}

// ============================================================ file servers

TEST(FileServers, portsAndTokensFromEnvironmentParameters)
{
    ScopedEnv env;
    env.unset("MDX_CONFIG")
        .set("MDX_STORAGE_SERVERS", "fs1, fs2")
        .set("FFS2/Port", "9000")
        .set("FFS2/BearerToken", "tok-A");
    LmCurlHelper helper(nullptr);
    helper.setFFS2Parameters("main");
    EXPECT_EQ(helper.getFFS2Port("fs1"), "9000");
    EXPECT_EQ(helper.getFFS2Port("fs2"), "9000");
    EXPECT_EQ(helper.getFFS2Port("fs3"), "8181");
    EXPECT_EQ(helper.getFFS2BearerToken("http://fs1:9000/data/x.dcm"), "tok-A");
    EXPECT_EQ(helper.getFFS2BearerToken("http://fs2:9000/"), "tok-A");
    EXPECT_EQ(helper.getFFS2BearerToken("http://fs1:8181/data/x.dcm"), "");
    EXPECT_EQ(helper.getFFS2BearerToken("https://fs1:9000/data/x.dcm"), "");

    // A second configuration adds, but never replaces.
    env.set("MDX_STORAGE_SERVERS", "fs1,fs3").set("FFS2/Port", "9100").set("FFS2/BearerToken", "tok-B");
    helper.setFFS2Parameters("other");
    EXPECT_EQ(helper.getFFS2Port("fs1"), "9000");
    EXPECT_EQ(helper.getFFS2Port("fs3"), "9100");
    EXPECT_EQ(helper.getFFS2BearerToken("http://fs1:9000/x"), "tok-A");
    EXPECT_EQ(helper.getFFS2BearerToken("http://fs1:9100/x"), "tok-B");
    EXPECT_EQ(helper.getFFS2BearerToken("http://fs3:9100/x"), "tok-B");

    std::vector<std::string> headers;
    helper.addRequestHeaders("http://fs3:9100/x", headers);
    EXPECT_EQ(headers, std::vector<std::string>{"Authorization: Bearer tok-B"});
    headers.clear();
    helper.addRequestHeaders("http://elsewhere:9100/x", headers);
    EXPECT_TRUE(headers.empty());
}

TEST(FileServers, tokenWithoutPortUsesTheDefaultPortFromAConfigFile)
{
    QTemporaryDir dir;
    QString const ini = QDir(dir.path()).filePath("mdx.ini");
    ASSERT_TRUE(writeFile(ini, "MDX_STORAGE_SERVERS=store1,store2\n[FFS2]\nPort=\nBearerToken=tok-ini\n"));
    ScopedEnv env;
    env.unset("MDX_STORAGE_SERVERS")
        .unset("FFS2/Port")
        .unset("FFS2/BearerToken")
        .set("MDX_CONFIG", ini.toStdString());
    LmCurlHelper helper(nullptr);
    helper.setFFS2Parameters("main");
    EXPECT_EQ(helper.getFFS2Port("store1"), "8181");
    EXPECT_EQ(helper.getFFS2BearerToken("http://store1:8181/x"), "tok-ini");
    EXPECT_EQ(helper.getFFS2BearerToken("http://store2:8181/x"), "tok-ini");
    EXPECT_EQ(helper.getFFS2BearerToken("http://store3:8181/x"), "");
}

TEST(FileServers, portWithoutTokenAndNoServers)
{
    ScopedEnv env;
    env.unset("MDX_CONFIG")
        .set("MDX_STORAGE_SERVERS", "p1")
        .set("FFS2/Port", "7000")
        .unset("FFS2/BearerToken");
    LmCurlHelper helper(nullptr);
    helper.setFFS2Parameters("main");
    EXPECT_EQ(helper.getFFS2Port("p1"), "7000");
    EXPECT_EQ(helper.getFFS2BearerToken("http://p1:7000/x"), "");

    env.unset("MDX_STORAGE_SERVERS").set("FFS2/Port", "7100").set("FFS2/BearerToken", "t");
    LmCurlHelper empty(nullptr);
    empty.setFFS2Parameters("main");
    EXPECT_EQ(empty.getFFS2Port("p1"), "8181");
    EXPECT_EQ(empty.getFFS2BearerToken("http://p1:7100/x"), "");
}

TEST(FileServers, bearerTokenKeyRules)
{
    ScopedEnv env;
    env.unset("MDX_CONFIG")
        .set("MDX_STORAGE_SERVERS", "fs1")
        .set("FFS2/Port", "9000")
        .set("FFS2/BearerToken", "T");
    LmCurlHelper helper(nullptr);
    helper.setFFS2Parameters(nullptr);
    EXPECT_EQ(helper.getFFS2BearerToken("http://fs1:9000/x"), "T");
    EXPECT_EQ(helper.getFFS2BearerToken("http://fs1:9000/"), "T");
    EXPECT_EQ(helper.getFFS2BearerToken("http://fs1:9000"), "");  // no '/' behind the host
    EXPECT_EQ(helper.getFFS2BearerToken("http:/fs1:9000/x"), ""); // no "//"
    EXPECT_EQ(helper.getFFS2BearerToken("short"), "");
    EXPECT_EQ(helper.getFFS2BearerToken("http:/"), "");
    EXPECT_EQ(helper.getFFS2BearerToken(""), "");
    EXPECT_EQ(helper.getFFS2BearerToken("xhttp://fs1:9000/x"), ""); // the key is everything in front
    // The search for "//" starts at the sixth character: a short scheme
    // has its "//" in front of that.
    EXPECT_EQ(helper.getFFS2BearerToken("ws://fs1:9000/x"), "");
}

TEST_F(ClientRequests, fileServerTokenOnlyWithoutSessionIdentifier)
{
    env.set("MDX_STORAGE_SERVERS", "ffs.localhost").set("FFS2/Port", port).set("FFS2/BearerToken", "tok-C");
    client->setFFS2Parameters("main");
    EXPECT_EQ(client->helper()->getFFS2Port("ffs.localhost"), port);
    std::string const file = "http://ffs.localhost:" + port + "/file";
    EXPECT_EQ(build(file).headers, std::vector<std::string>{"Authorization: Bearer tok-C"});
    client->setSessionID("S4", false);
    Built const withSession = build(file);
    EXPECT_EQ(withSession.url, file + "?s=S4");
    EXPECT_TRUE(withSession.headers.empty());
}

// ================================================= path and socket helpers

TEST(ClientPaths, webServiceUrl)
{
    ScopedEnv env;
    env.unset("MDX_CONFIG").unset("MDX_WEBSERVICE_HOST_EXTERNAL");
    EXPECT_EQ(LmCurlClient::url("studies"), "https://localhost/sola/Browser.svc/studies");
    env.set("MDX_WEBSERVICE_HOST_EXTERNAL", "viewer.example:8443");
    EXPECT_EQ(LmCurlClient::url("studies?id=1"), "https://viewer.example:8443/sola/Browser.svc/studies?id=1");
    EXPECT_EQ(LmCurlClient::url(""), "https://viewer.example:8443/sola/Browser.svc/");
}

TEST(ClientPaths, filenameRules)
{
    for (char const* url : {"http://h/x", "https://h", "s3://b/k", "gs://b/k", "az://a/c/b", "wa://h/1/2/3",
                            "was://h/1/2/3", "wr://h/1/2/3", "wrs://h/1/2/3", "a+b-c.d://x", "s3://"}) {
        EXPECT_TRUE(McFilename::isUrl(url)) << url;
        EXPECT_TRUE(LmCurlClient::isUrl(url)) << url;
    }
    for (char const* path : {"C:/data/x.dcm", "c://x", "/tmp/file", "relative/file", "", "http:/x", "http:x",
                             "ht tp://x", "://x", "_x://y"}) {
        EXPECT_FALSE(McFilename::isUrl(path)) << path;
        EXPECT_FALSE(LmCurlClient::isUrl(path)) << path;
    }
    EXPECT_FALSE(McFilename::isUrl(nullptr));

    for (char const* url : {"wa://h/1/2/3", "was://h/1/2/3", "wr://h/1/2/3", "wrs://h/1/2/3"})
        EXPECT_TRUE(McFilename::isWado(url)) << url;
    for (char const* url : {"wad://h/x", "w://h/x", "http://h/wa://", "s3://b/k", "wa:/h/x", "", "/wa/1/2/3"})
        EXPECT_FALSE(McFilename::isWado(url)) << url;
    EXPECT_FALSE(McFilename::isWado(nullptr));

    for (char const* path : {"/data/study.kz/member.dcm", "s3://b/x.kz/y", "rel.kz/m"})
        EXPECT_TRUE(McFilename::isInContainer(path)) << path;
    for (char const* path : {"/data/.kz/member", "/data/study.kz", "/data/study.kzz/m",
                             "/data/study.kz.bak/m", "a\\.kz/m", "", ".kz/m"})
        EXPECT_FALSE(McFilename::isInContainer(path)) << path;
    EXPECT_FALSE(McFilename::isInContainer(nullptr));
}

TEST(ClientPaths, socketProbeIsQuickEitherWay)
{
    int const port = closedPort();
    ASSERT_GT(port, 0);
    for (int timeout : {50, 5000}) {
        auto const t0 = std::chrono::steady_clock::now();
        int const socket = McSocket::connect("127.0.0.1", port, timeout, 0, 0);
        auto const took = std::chrono::steady_clock::now() - t0;
        EXPECT_LT(socket, 0);
        McSocket::close(socket); // a negative value is ignored
        // A refused connection is answered at once, whatever the time-out.
        EXPECT_LT(took, std::chrono::milliseconds(100)) << "time-out " << timeout;
    }

    int const listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    int const open = ntohs(address.sin_port);
    for (char const* host : {"127.0.0.1", "localhost"}) {
        auto const t0 = std::chrono::steady_clock::now();
        int const socket = McSocket::connect(host, open, 50, 0, 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100)) << host;
        EXPECT_GE(socket, 0) << host;
        int const accepted = ::accept(listener, nullptr, nullptr);
        EXPECT_GE(accepted, 0) << host;
        if (accepted >= 0)
            ::close(accepted);
        McSocket::close(socket);
    }
    ::close(listener);

    EXPECT_LT(McSocket::connect(nullptr, open, 50), 0);
    EXPECT_LT(McSocket::connect("127.0.0.1", 0, 50), 0);
}

// ================================================================ signing

TEST(AwsKeyDerivation, publishedExampleByTheIndependentChain)
{
    // AWS's documented example (service iam): the signing key and, for the
    // ListUsers request of the same page, canonical hash and signature.
    std::string const key = signingKey(kExampleSecret, "20150830", "us-east-1", "iam");
    EXPECT_EQ(toHex(key), "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
    std::string const canonical = "GET\n/\nAction=ListUsers&Version=2010-05-08\n"
                                  "content-type:application/x-www-form-urlencoded; charset=utf-8\n"
                                  "host:iam.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
                                  "content-type;host;x-amz-date\n"
                                  "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    EXPECT_EQ(sha256Hex(canonical), "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
    EXPECT_EQ(signature(key, "20150830T123600Z", "20150830/us-east-1/iam/aws4_request", canonical),
              "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
    // The older example of the key derivation page.
    EXPECT_EQ(toHex(signingKey(kExampleSecret, "20120215", "us-east-1", "iam")),
              "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(AwsKeyDerivation, s3KeyMatchesTheIndependentChain)
{
    auto credentials =
        makeCredentials(kExampleKeyId, kExampleSecret, "us-east-1", "", QDateTime(), QDate(2015, 8, 30));
    EXPECT_EQ(credentials->signingDate, QDate(2015, 8, 30));
    EXPECT_EQ(credentials->dateStamp, "20150830");
    ASSERT_EQ(credentials->signingKey.size(), 32);
    EXPECT_EQ(bytes(credentials->signingKey), signingKey(kExampleSecret, "20150830", "us-east-1", "s3"));
    // The same derivation done by Python's hmac for service s3.
    EXPECT_EQ(credentials->signingKey.toHex().toStdString(),
              "32f78051dcde24c552811d654f4a769112bb834b03975cdd6b1fd7d16248c269");

    struct Case
    {
        char const* region;
        QDate day;
        char const* stamp;
    };
    for (Case const& c : {Case{"eu-central-1", QDate(2026, 11, 13), "20261113"},
                          Case{"us-west-2", QDate(2024, 2, 29), "20240229"},
                          Case{"ap-southeast-2", QDate(1999, 12, 31), "19991231"}}) {
        LmAwsAuth::computeSecreteSigV4(credentials, c.day);
        EXPECT_EQ(credentials->dateStamp, c.stamp);
        EXPECT_EQ(credentials->signingDate, c.day);
        credentials->region = c.region;
        LmAwsAuth::computeSecreteSigV4(credentials, c.day);
        EXPECT_EQ(bytes(credentials->signingKey), signingKey(kExampleSecret, c.stamp, c.region, "s3"))
            << c.region;
    }
    LmAwsAuth::computeSecreteSigV4(nullptr, QDate(2026, 1, 1)); // nothing to do, no crash
}

class AwsSigning : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Made first: the client reads its debug setting once, when made.
        LmCurlClient::instance();
        savedDebug = LmCurlClient::sDebug;
        env.set("MDX_EC2_METADATA_ADDRESS", "127.0.0.1:" + std::to_string(closedPort()))
            .set("AWS_CONFIG_FILE", missingFile().toStdString())
            .unset("IAM_ROLE")
            .unset("MDX_CONFIG")
            .unset("MDX_S3_DOMAIN");
        LmAwsAuth::resetInstanceProbe();
    }
    void TearDown() override
    {
        LmCurlClient::sDebug = savedDebug;
        LmAwsAuth::resetInstanceProbe();
    }

    QString missingFile() const { return QDir(dir.path()).filePath("no-such-config"); }
    QString configFile(QByteArray const& text)
    {
        QString const path = QDir(dir.path()).filePath("config-" + QString::number(++files));
        EXPECT_TRUE(writeFile(path, text));
        return path;
    }

    // The canonical request and the string to sign of the last signature
    // (they are logged in debug mode only).
    std::string canonicalRequest() const { return log.after("Canonical request:\n"); }
    std::string stringToSign() const { return log.after("String to sign:\n"); }

    QTemporaryDir dir;
    ScopedEnv env;
    LogCapture log;
    bool savedDebug = false;
    int files = 0;
};

TEST_F(AwsSigning, withoutCredentialsTheRequestGoesOutUnsigned)
{
    LmAwsAuth auth;
    std::vector<std::string> headers{"X-Keep: 1"};
    EXPECT_EQ(auth.prepareRequest("GET", "s3://bucket/key", headers), "https://bucket.s3.amazonaws.com/key");
    EXPECT_EQ(headers, std::vector<std::string>{"X-Keep: 1"});
    EXPECT_EQ(log.count(McLogFile::LevelError,
                        "AWS config file " + missingFile().toStdString() + " does not exist"),
              1);

    env.set("MDX_S3_DOMAIN", "s3-test.localhost:4568");
    EXPECT_EQ(auth.prepareRequest("PUT", "s3://bucket/dir/key?uploads=", headers),
              "https://bucket.s3.s3-test.localhost:4568/dir/key?uploads=");
    EXPECT_EQ(auth.prepareRequest("GET", "s3:///bucket/key", headers),
              "https://bucket.s3.s3-test.localhost:4568/key");
    EXPECT_EQ(auth.prepareRequest("GET", "s3://bucket", headers), "https://bucket.s3.s3-test.localhost:4568");
    EXPECT_EQ(headers, std::vector<std::string>{"X-Keep: 1"});
    // A failure is not remembered: every request looks again, and says so.
    EXPECT_EQ(log.count(McLogFile::LevelError, "does not exist"), 4);
}

struct BotocoreCase
{
    char const* verb;
    char const* url;
    std::vector<std::string> headers; // set by the caller before signing
    char const* region;
    char const* token;
    QDateTime now;
    char const* host;
    char const* signedHeaders;
    char const* canonical; // as botocore builds it
    char const* signature; // as botocore computes it
};

// Produced by botocore 1.29 (Debian python3-botocore): S3SigV4Auth over an
// AWSRequest with these headers, the payload hash UNSIGNED-PAYLOAD and the
// signing time set to `now` (the same code as tests/peers/sigv4_peer.py).
std::vector<BotocoreCase> botocoreCases()
{
    QDateTime const may = utc(2013, 5, 24, 0, 0, 0);
    QDateTime const nov = utc(2026, 11, 13, 23, 44, 29);
    return {
        {"GET",
         "s3://examplebucket/test.txt",
         {},
         "us-east-1",
         "",
         may,
         "examplebucket.s3.us-east-1.amazonaws.com",
         "host;x-amz-content-sha256;x-amz-date",
         "GET\n/"
         "test.txt\n\nhost:examplebucket.s3.us-east-1.amazonaws.com\nx-amz-content-sha256:UNSIGNED-PAYLOAD\n"
         "x-amz-date:20130524T000000Z\n\nhost;x-amz-content-sha256;x-amz-date\nUNSIGNED-PAYLOAD",
         "588cf9c3120b5c570015c72b8e566ada1c4bd2f89d3e76f21ae120dd82affa75"},
        {"PUT",
         "s3://examplebucket/test.txt",
         {"Content-MD5: 1B2M2Y8AsgTpgAmY7PhCfg=="},
         "us-east-1",
         kSessionToken,
         may,
         "examplebucket.s3.us-east-1.amazonaws.com",
         "content-md5;host;x-amz-content-sha256;x-amz-date;x-amz-security-token",
         "PUT\n/"
         "test.txt\n\ncontent-md5:1B2M2Y8AsgTpgAmY7PhCfg==\nhost:examplebucket.s3.us-east-1.amazonaws.com\n"
         "x-amz-content-sha256:UNSIGNED-PAYLOAD\nx-amz-date:20130524T000000Z\n"
         "x-amz-security-token:FwoGZXIvYXdzEXAMPLE//session+token=\n\n"
         "content-md5;host;x-amz-content-sha256;x-amz-date;x-amz-security-token\nUNSIGNED-PAYLOAD",
         "129c63573cfe357d57d9becf60fbbf1ba5c058c25ad5ceae37d4d38f1cfd9a8d"},
        {"POST",
         "s3://examplebucket/big.bin?uploads=",
         {},
         "us-east-1",
         "",
         may,
         "examplebucket.s3.us-east-1.amazonaws.com",
         "host;x-amz-content-sha256;x-amz-date",
         "POST\n/big.bin\nuploads=\nhost:examplebucket.s3.us-east-1.amazonaws.com\n"
         "x-amz-content-sha256:UNSIGNED-PAYLOAD\nx-amz-date:20130524T000000Z\n\n"
         "host;x-amz-content-sha256;x-amz-date\nUNSIGNED-PAYLOAD",
         "8434480432aa8b8bec9fd1c3fd2a441c9e59e801f5cc44e4cea60c3d073141ba"},
        {"PUT",
         "s3://examplebucket/big.bin?partNumber=1&uploadId=VXBsb2FkSUQ",
         {"Content-MD5: XrY7u+Ae7tCTyyK7j1rNww=="},
         "us-east-1",
         "",
         may,
         "examplebucket.s3.us-east-1.amazonaws.com",
         "content-md5;host;x-amz-content-sha256;x-amz-date",
         "PUT\n/big.bin\npartNumber=1&uploadId=VXBsb2FkSUQ\ncontent-md5:XrY7u+Ae7tCTyyK7j1rNww==\n"
         "host:examplebucket.s3.us-east-1.amazonaws.com\nx-amz-content-sha256:UNSIGNED-PAYLOAD\n"
         "x-amz-date:20130524T000000Z\n\ncontent-md5;host;x-amz-content-sha256;x-amz-date\nUNSIGNED-PAYLOAD",
         "7b3a8d4d48bbc096e61f18185364dcaaf06595e2d28ff7da1bddee23806f7592"},
        {"DELETE",
         "s3://examplebucket/dir/sub/obj.dcm",
         {},
         "eu-central-1",
         kSessionToken,
         nov,
         "examplebucket.s3.eu-central-1.amazonaws.com",
         "host;x-amz-content-sha256;x-amz-date;x-amz-security-token",
         "DELETE\n/dir/sub/obj.dcm\n\nhost:examplebucket.s3.eu-central-1.amazonaws.com\n"
         "x-amz-content-sha256:UNSIGNED-PAYLOAD\nx-amz-date:20261113T234429Z\n"
         "x-amz-security-token:FwoGZXIvYXdzEXAMPLE//session+token=\n\n"
         "host;x-amz-content-sha256;x-amz-date;x-amz-security-token\nUNSIGNED-PAYLOAD",
         "3f783fd4d2c876a4f984731cdab767ba5c4dd7057c73446a069ccb1602c1bf93"},
        {"HEAD",
         "s3://examplebucket/dir/sub/obj.dcm",
         {},
         "eu-central-1",
         "",
         nov,
         "examplebucket.s3.eu-central-1.amazonaws.com",
         "host;x-amz-content-sha256;x-amz-date",
         "HEAD\n/dir/sub/obj.dcm\n\nhost:examplebucket.s3.eu-central-1.amazonaws.com\n"
         "x-amz-content-sha256:UNSIGNED-PAYLOAD\nx-amz-date:20261113T234429Z\n\n"
         "host;x-amz-content-sha256;x-amz-date\nUNSIGNED-PAYLOAD",
         "d586ae669a5004fb26580f199886205edb8a0d613b736ed23796cec8c802b3f7"},
    };
}

TEST_F(AwsSigning, signaturesMatchBotocoreAndTheIndependentComputation)
{
    LmCurlClient::sDebug = true;
    for (BotocoreCase const& c : botocoreCases()) {
        SCOPED_TRACE(std::string(c.verb) + " " + c.url);
        LmAwsAuth auth;
        auth.setCredentials(
            makeCredentials(kExampleKeyId, kExampleSecret, c.region, c.token, QDateTime(), c.now.date()));
        std::vector<std::string> headers = c.headers;
        std::string const url = auth.prepareRequest(c.verb, c.url, headers, c.now);

        std::string const keyPart = std::string(c.url).substr(std::string(c.url).find('/', 5));
        EXPECT_EQ(url, "https://" + std::string(c.host) + keyPart);
        std::string const amzDate = QLocale::c().toString(c.now, "yyyyMMdd'T'hhmmss'Z'").toStdString();
        std::string const scope = amzDate.substr(0, 8) + "/" + c.region + "/s3/aws4_request";

        std::vector<std::string> expected = c.headers;
        expected.push_back("Host: " + std::string(c.host));
        expected.emplace_back("X-Amz-Content-SHA256: UNSIGNED-PAYLOAD");
        expected.push_back("X-Amz-Date: " + amzDate);
        if (*c.token)
            expected.push_back("X-Amz-Security-Token: " + std::string(c.token));
        expected.push_back("Authorization: AWS4-HMAC-SHA256 Credential=" + std::string(kExampleKeyId) + "/" +
                           scope + ", SignedHeaders=" + c.signedHeaders + ", Signature=" + c.signature);
        EXPECT_EQ(headers, expected);
        EXPECT_EQ(canonicalRequest(), c.canonical);
        EXPECT_EQ(stringToSign(),
                  "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + sha256Hex(c.canonical));
        // The same signature from OpenSSL, with the key derived here.
        EXPECT_EQ(signature(signingKey(kExampleSecret, amzDate.substr(0, 8), c.region, "s3"), amzDate, scope,
                            c.canonical),
                  c.signature);
    }
}

TEST_F(AwsSigning, contentMd5IsSignedFirstAndTheLastOneCounts)
{
    LmCurlClient::sDebug = true;
    QDateTime const now = utc(2026, 11, 13, 23, 44, 29);
    LmAwsAuth auth;
    auth.setCredentials(makeCredentials("AKID", "secret", "us-east-1", "", QDateTime(), now.date()));
    std::vector<std::string> headers{"Content-Type: application/octet-stream",
                                     "Content-MD5: abc==", "Content-Length: 3"};
    auth.prepareRequest("PUT", "s3://b/k", headers, now);
    ASSERT_FALSE(headers.empty());
    EXPECT_NE(headers.back().find("SignedHeaders=content-md5;host;x-amz-content-sha256;x-amz-date, "),
              std::string::npos)
        << headers.back();
    std::string const canonical = canonicalRequest();
    EXPECT_EQ(canonical.rfind("PUT\n/k\n\ncontent-md5:abc==\nhost:b.s3.us-east-1.amazonaws.com\n", 0), 0u)
        << canonical;
    // Neither the type nor the length is signed.
    EXPECT_EQ(canonical.find("content-type"), std::string::npos);
    EXPECT_EQ(canonical.find("content-length"), std::string::npos);

    headers = {"Content-MD5: first==", "Content-MD5: second=="};
    auth.prepareRequest("PUT", "s3://b/k", headers, now);
    EXPECT_NE(canonicalRequest().find("\ncontent-md5:second==\n"), std::string::npos);
    EXPECT_EQ(canonicalRequest().find("first"), std::string::npos);
}

TEST_F(AwsSigning, queriesStayAsTheCallerWroteThem)
{
    LmCurlClient::sDebug = true;
    QDateTime const now = utc(2026, 11, 13, 12, 0, 0);
    LmAwsAuth auth;
    auth.setCredentials(makeCredentials("AKID", "secret", "us-east-1", "", QDateTime(), now.date()));
    struct Case
    {
        char const* url;
        char const* uri;
        char const* query;
    };
    for (Case const& c : {Case{"s3://b/k?uploads=", "/k", "uploads="},
                          Case{"s3://b/dir/k?partNumber=1&uploadId=x", "/dir/k", "partNumber=1&uploadId=x"},
                          Case{"s3://b/k?uploadId=x&partNumber=1", "/k", "uploadId=x&partNumber=1"},
                          Case{"s3://b/k", "/k", ""}}) {
        std::vector<std::string> headers;
        std::string const url = auth.prepareRequest("POST", c.url, headers, now);
        EXPECT_EQ(url, "https://b.s3.us-east-1.amazonaws.com" + std::string(c.uri) +
                           (*c.query ? "?" + std::string(c.query) : std::string()));
        EXPECT_EQ(canonicalRequest().rfind("POST\n" + std::string(c.uri) + "\n" + c.query + "\nhost:", 0), 0u)
            << canonicalRequest();
    }
}

TEST_F(AwsSigning, sessionTokenIsSentAndSigned)
{
    LmCurlClient::sDebug = true;
    QDateTime const now = utc(2026, 11, 13, 12, 0, 0);
    LmAwsAuth auth;
    auth.setCredentials(
        makeCredentials("ASIAKEY", "secret", "eu-west-1", "tok/en+1=", now.addSecs(3600), now.date()));
    std::vector<std::string> headers;
    auth.prepareRequest("GET", "s3://b/k", headers, now);
    ASSERT_EQ(headers.size(), 5u);
    EXPECT_EQ(headers[0], "Host: b.s3.eu-west-1.amazonaws.com");
    EXPECT_EQ(headers[3], "X-Amz-Security-Token: tok/en+1=");
    EXPECT_NE(headers[4].find(
                  "Credential=ASIAKEY/20261113/eu-west-1/s3/aws4_request, "
                  "SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token, Signature="),
              std::string::npos)
        << headers[4];
    EXPECT_NE(canonicalRequest().find("\nx-amz-date:20261113T120000Z\nx-amz-security-token:tok/en+1=\n\n"),
              std::string::npos);
}

TEST_F(AwsSigning, amzDateIsCompactUtc)
{
    struct Case
    {
        QDateTime now;
        char const* amzDate;
    };
    for (Case const& c : {Case{utc(2026, 11, 13, 23, 44, 29), "20261113T234429Z"},
                          Case{utc(2026, 1, 2, 3, 4, 5), "20260102T030405Z"},
                          Case{utc(2026, 6, 30, 13, 0, 0), "20260630T130000Z"},
                          // Local times are turned into UTC first, also across the day.
                          Case{QDateTime(QDate(2026, 11, 14), QTime(1, 44, 29), Qt::OffsetFromUTC, 7200),
                               "20261113T234429Z"}}) {
        LmAwsAuth auth;
        QDateTime const now = c.now.toUTC();
        auth.setCredentials(makeCredentials("AKID", "secret", "us-east-1", "", QDateTime(), now.date()));
        std::vector<std::string> headers;
        auth.prepareRequest("GET", "s3://b/k", headers, c.now);
        ASSERT_EQ(headers.size(), 4u);
        EXPECT_EQ(headers[2], "X-Amz-Date: " + std::string(c.amzDate));
        EXPECT_NE(headers[3].find("/" + std::string(c.amzDate).substr(0, 8) + "/us-east-1/s3/aws4_request"),
                  std::string::npos);
    }
}

TEST_F(AwsSigning, credentialsWith119SecondsLeftAreRenewedWith120NotYet)
{
    LmCurlClient::sDebug = true; // shows the metadata probe in the log
    env.set("AWS_CONFIG_FILE", configFile("aws_access_key_id=FILEKEY\naws_secret_access_key=filesecret\n"
                                          "region=us-east-1\n")
                                   .toStdString());
    QDateTime const now = utc(2026, 11, 13, 12, 0, 0);

    LmAwsAuth keep;
    auto const fresh = makeCredentials("OLDKEY", "old", "us-east-1", "t", now.addSecs(120), now.date());
    keep.setCredentials(fresh);
    EXPECT_EQ(keep.getCredentials(now), fresh);
    EXPECT_EQ(log.count(McLogFile::LevelInfo, "Reading credentials from config file"), 0);
    EXPECT_EQ(log.count(McLogFile::LevelInfo, "not running on an EC2 instance"), 0);

    LmAwsAuth renew;
    renew.setCredentials(makeCredentials("OLDKEY", "old", "us-east-1", "t", now.addSecs(119), now.date()));
    auto const renewed = renew.getCredentials(now);
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->accessKeyId, "FILEKEY");
    EXPECT_TRUE(renewed->token.empty());
    EXPECT_TRUE(renewed->expiration.isNull());
    EXPECT_EQ(renewed->dateStamp, "20261113");
    EXPECT_EQ(bytes(renewed->signingKey), signingKey("filesecret", "20261113", "us-east-1", "s3"));
    // Metadata first (the probe fails on the closed port), then the file.
    EXPECT_EQ(log.count(McLogFile::LevelInfo, "not running on an EC2 instance"), 1);
    EXPECT_EQ(log.count(McLogFile::LevelInfo, "Reading credentials from config file"), 1);
    EXPECT_EQ(renew.getCredentials(now), renewed); // stored

    // Long expired is the same.
    LmAwsAuth expired;
    expired.setCredentials(
        makeCredentials("OLDKEY", "old", "us-east-1", "t", now.addSecs(-3600), now.date()));
    EXPECT_EQ(expired.getCredentials(now)->accessKeyId, "FILEKEY");
}

TEST_F(AwsSigning, expiredWithNothingToRenewFromSignsNothing)
{
    QDateTime const now = utc(2026, 11, 13, 12, 0, 0);
    LmAwsAuth auth;
    auth.setCredentials(makeCredentials("OLDKEY", "old", "us-east-1", "t", now.addSecs(60), now.date()));
    std::vector<std::string> headers;
    EXPECT_EQ(auth.prepareRequest("GET", "s3://b/k", headers, now), "https://b.s3.amazonaws.com/k");
    EXPECT_TRUE(headers.empty());
    EXPECT_EQ(auth.getCredentials(now), nullptr);
    EXPECT_EQ(log.count(McLogFile::LevelError, "does not exist"), 2);
}

TEST_F(AwsSigning, dayRollReKeysACopyAndLeavesTheOldOneAlone)
{
    LmCurlClient::sDebug = true;
    QDateTime const evening = utc(2026, 11, 13, 23, 59, 59);
    QDateTime const morning = utc(2026, 11, 14, 0, 0, 1);
    LmAwsAuth auth;
    auto const old = makeCredentials("AKID", "secret", "us-east-1", "", QDateTime(), evening.date());
    QByteArray const oldKey = old->signingKey;
    auth.setCredentials(old);
    EXPECT_EQ(auth.getCredentials(evening), old);

    auto const next = auth.getCredentials(morning);
    ASSERT_TRUE(next);
    EXPECT_NE(next, old);
    EXPECT_EQ(next->accessKeyId, "AKID");
    EXPECT_EQ(next->signingDate, QDate(2026, 11, 14));
    EXPECT_EQ(next->dateStamp, "20261114");
    EXPECT_EQ(bytes(next->signingKey), signingKey("secret", "20261114", "us-east-1", "s3"));
    // Whoever still holds the old object signs on with yesterday's key.
    EXPECT_EQ(old->signingDate, QDate(2026, 11, 13));
    EXPECT_EQ(old->dateStamp, "20261113");
    EXPECT_EQ(old->signingKey, oldKey);
    EXPECT_EQ(auth.getCredentials(morning), next);
    // No network and no file for a day roll.
    EXPECT_EQ(log.count(McLogFile::LevelInfo, "not running on an EC2 instance"), 0);
    EXPECT_EQ(log.count(McLogFile::LevelError, "does not exist"), 0);

    std::vector<std::string> headers;
    auth.prepareRequest("GET", "s3://b/k", headers, morning);
    EXPECT_NE(headers.back().find("Credential=AKID/20261114/us-east-1/s3/aws4_request"), std::string::npos);
    EXPECT_EQ(headers[2], "X-Amz-Date: 20261114T000001Z");

    // Session credentials keep token and expiry across the day.
    LmAwsAuth session;
    auto const withToken =
        makeCredentials("ASIA", "secret", "us-east-1", "tok", evening.addSecs(6 * 3600), evening.date());
    session.setCredentials(withToken);
    auto const rolled = session.getCredentials(morning);
    ASSERT_TRUE(rolled);
    EXPECT_NE(rolled, withToken);
    EXPECT_EQ(rolled->token, "tok");
    EXPECT_EQ(rolled->expiration, withToken->expiration);
    EXPECT_EQ(rolled->dateStamp, "20261114");
    EXPECT_EQ(withToken->dateStamp, "20261113");
}

TEST_F(AwsSigning, configFileWithTopLevelKeys)
{
    env.set("AWS_CONFIG_FILE", configFile("aws_access_key_id = AKIDTOP\n"
                                          "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY\n"
                                          "region = eu-west-1\n")
                                   .toStdString());
    LmAwsAuth auth;
    auto const credentials = auth.readCredentialsFromFile();
    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->accessKeyId, "AKIDTOP");
    EXPECT_EQ(credentials->secretAccessKey, kExampleSecret);
    EXPECT_EQ(credentials->region, "eu-west-1");
    EXPECT_TRUE(credentials->token.empty());
    EXPECT_TRUE(credentials->expiration.isNull());
    EXPECT_EQ(log.count(McLogFile::LevelInfo, "Reading credentials from config file"), 1);
}

TEST_F(AwsSigning, configFileWithDefaultSection)
{
    env.set("AWS_CONFIG_FILE", configFile("[profile other]\naws_access_key_id = AKIDOTHER\n"
                                          "aws_secret_access_key = other\nregion = us-west-2\n\n"
                                          "[default]\naws_access_key_id = AKIDDEF\n"
                                          "aws_secret_access_key = secretDef\nregion = ap-southeast-2\n")
                                   .toStdString());
    LmAwsAuth auth;
    auto const credentials = auth.readCredentialsFromFile();
    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->accessKeyId, "AKIDDEF");
    EXPECT_EQ(credentials->secretAccessKey, "secretDef");
    EXPECT_EQ(credentials->region, "ap-southeast-2");
}

TEST_F(AwsSigning, configFileInTheHomeFolderWhenNoneIsNamed)
{
    ASSERT_TRUE(
        writeFile(QDir(dir.path()).filePath("home/.aws/config"),
                  "[default]\naws_access_key_id=AKIDHOME\naws_secret_access_key=home\nregion=us-east-2\n"));
    env.unset("AWS_CONFIG_FILE").set("HOME", QDir(dir.path()).filePath("home").toStdString());
    LmAwsAuth auth;
    auto const credentials = auth.readCredentialsFromFile();
    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->accessKeyId, "AKIDHOME");
}

TEST_F(AwsSigning, incompleteOrMissingConfigFilesAreReported)
{
    env.set("AWS_CONFIG_FILE",
            configFile("[default]\naws_access_key_id=AKID\naws_secret_access_key=s\n").toStdString());
    LmAwsAuth auth;
    EXPECT_EQ(auth.readCredentialsFromFile(), nullptr);
    EXPECT_EQ(
        log.count(McLogFile::LevelError,
                  "aws_access_key_id, aws_secret_access_key, and/or region not set in [default] section"),
        1);

    env.set("AWS_CONFIG_FILE", missingFile().toStdString());
    EXPECT_EQ(auth.readCredentialsFromFile(), nullptr);
    EXPECT_EQ(auth.readCredentialsFromFile(), nullptr);
    // Reported each time it is tried.
    EXPECT_EQ(log.count(McLogFile::LevelError,
                        "AWS config file " + missingFile().toStdString() + " does not exist"),
              2);
}

TEST_F(AwsSigning, fileCredentialsSignRequests)
{
    env.set("AWS_CONFIG_FILE",
            configFile(
                "[default]\naws_access_key_id=AKIDFILE\naws_secret_access_key=filesecret\nregion=us-east-1\n")
                .toStdString());
    LmAwsAuth auth;
    std::vector<std::string> headers;
    QDateTime const now = QDateTime::currentDateTimeUtc();
    EXPECT_EQ(auth.prepareRequest("GET", "s3://b/k", headers), "https://b.s3.us-east-1.amazonaws.com/k");
    ASSERT_EQ(headers.size(), 4u);
    EXPECT_EQ(headers[3].rfind("Authorization: AWS4-HMAC-SHA256 Credential=AKIDFILE/", 0), 0u) << headers[3];
    // The clock ran between the two calls; a test at midnight could see a
    // new day in between.
    QDateTime const later = QDateTime::currentDateTimeUtc();
    std::string const date = headers[2].substr(std::string("X-Amz-Date: ").size());
    EXPECT_TRUE(date.rfind(QLocale::c().toString(now, "yyyyMMdd").toStdString(), 0) == 0 ||
                date.rfind(QLocale::c().toString(later, "yyyyMMdd").toStdString(), 0) == 0)
        << date;
}

TEST(AwsSigningLocale, asciiDigitsWhateverTheSystemLanguage)
{
    // Qt reads the system locale once per process, so the check runs in a
    // freshly started copy of this binary, the "threadsafe" death test
    // style, with an Arabic locale set before anything formats a date.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("LC_ALL", "ar_EG.UTF-8", 1);
            // Exit code 3: the locale did not take effect, the test proves nothing.
            if (QDate(2026, 11, 13).toString("yyyy") == "2026")
                std::_Exit(3);
            QDateTime const now = utc(2026, 11, 13, 23, 44, 29);
            LmAwsAuth auth;
            auth.setCredentials(makeCredentials("AKID", "secret", "us-east-1", "", QDateTime(), now.date()));
            std::vector<std::string> headers;
            auth.prepareRequest("GET", "s3://b/k", headers, now);
            bool const ascii =
                headers.size() == 4 && headers[2] == "X-Amz-Date: 20261113T234429Z" &&
                headers[3].find("Credential=AKID/20261113/us-east-1/s3/aws4_request") != std::string::npos;
            std::_Exit(ascii ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
