// The client's URL rules, request building and S3 signing, without a network. Signatures are
// checked against values botocore produced, AWS's published example and OpenSSL arithmetic here.
#include "support/TestSupport.h"

#include <mdxlib/cloudauth/LmAwsAuth.h>
#include <mdxlib/curl/LmCurlClient.h>
#include <mdxlib/curl/LmCurlDownload.h>
#include <mdxlib/platform/ExResource.h>
#include <mdxlib/platform/McFilename.h>
#include <mdxlib/platform/McLogFile.h>
#include <mdxlib/platform/McSocket.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>
#include <QTime>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <tuple>

namespace {

using Strings = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

using mdxtest::LogCapture;
using mdxtest::ScopedEnv;

// A loopback socket on a free port, listening when asked.
int loopbackSocket(int& port, bool listening)
{
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
    socklen_t length = sizeof address;
    bool const ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    (!listening || ::listen(fd, 4) == 0) &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    port = ok ? ntohs(address.sin_port) : -1;
    return fd;
}

int closedPort()
{
    int port = -1;
    ::close(loopbackSocket(port, false));
    return port;
}

// Whether lines hold text, or with prefix a line that starts with it.
bool has(Strings const& lines, std::string const& text, bool prefix = false)
{
    return std::any_of(lines.begin(), lines.end(), [&](std::string const& line) {
        return prefix ? line.rfind(text, 0) == 0 : line == text;
    });
}

bool writeFile(QString const& path, QByteArray const& text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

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
    return QByteArray::fromStdString(bytes).toHex().toStdString();
}

std::string signingKey(std::string const& secret, std::string const& date, std::string const& region,
                       std::string const& service = "s3")
{
    return hmacSha256(hmacSha256(hmacSha256(hmacSha256("AWS4" + secret, date), region), service),
                      "aws4_request");
}

char const kExampleSecret[] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"; // from AWS's documentation

std::shared_ptr<LmAwsAuth::Credentials> makeCredentials(QByteArray keyId, QByteArray secret,
                                                        QByteArray region, QDate day, std::string token = "",
                                                        QDateTime expiration = QDateTime())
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

// A request as createDownloadRequest builds it, never started.
struct Built
{
    std::string url;
    Strings headers;
    int64_t from, to;
    bool head;
};

Built build(std::string const& url, QByteArray const& post = QByteArray(), Strings headers = {},
            int flags = 0)
{
    auto* request = LmCurlClient::instance()->createDownloadRequest(url, post, std::move(headers), flags);
    Built built{request->mUrl, request->mHeaders, request->mFrom, request->mTo, request->mIsHead};
    request->removeFromMulti();
    request->mDone = true;
    delete request;
    return built;
}

// ============================================================ provider URLs

TEST(GoogleUrl, keyIsOneEscapedSegmentAndTheEndpointFollowsTheDirection)
{
    auto const google = &LmCurlHelper::convertGoogleUrl;
    ScopedEnv env;
    for (char const* name :
         {"MDX_CONFIG", "MDX_GCS_ENDPOINT", "MDX_GCS_DOWNLOAD_ENDPOINT", "MDX_GCS_UPLOAD_ENDPOINT"})
        env.unset(name);
    // Any number of slashes in front of the bucket; nothing but slashes is escaped.
    Pairs const keys = {
        {"gs://b/x/y/z", "b/x%2Fy%2Fz"},
        {"gs://b/x/", "b/x%2F"},
        {"gs://b/x//y", "b/x%2F%2Fy"},
        {"gs://b", "b"},
        {"gs://b/", "b/"},
        {"gs:////b/k", "b/k"},
        {"gs://b/a b/c?d=e&f", "b/a b%2Fc?d=e&f"},
    };
    for (auto const& [url, expected] : keys)
        EXPECT_EQ(google(url, false, false), "https://storage.googleapis.com/" + expected);
    EXPECT_EQ(google("gs://b/x/y", true, true), "https://storage.googleapis.com/upload/storage/v1/b/b/x%2Fy");
    env.set("MDX_GCS_ENDPOINT", "https://g/plain/").set("MDX_GCS_DOWNLOAD_ENDPOINT", "https://g/down/");
    env.set("MDX_GCS_UPLOAD_ENDPOINT", "https://g/up/");
    EXPECT_EQ(google("gs://b/k", false, false), "https://g/plain/b/k");
    EXPECT_EQ(google("gs://b/k", false, true), "https://g/plain/b/k");
    EXPECT_EQ(google("gs://b/k", true, false), "https://g/down/b/k");
    EXPECT_EQ(google("gs://b/k", true, true), "https://g/up/b/k");
}

TEST(AzureUrl, accountNamesGetTheSuffixHostsStayAndMalformedUrlsPass)
{
    auto const azure = &LmCurlHelper::convertAzureUrl;
    ScopedEnv env;
    env.unset("MDX_CONFIG").unset("MDX_AZURE_BLOB_SUFFIX");
    std::string const block = "/c/dir/b?comp=block&blockid=QQ%3D%3D";
    EXPECT_EQ(azure("az://acct/c/b"), "https://acct.blob.core.windows.net/c/b");
    EXPECT_EQ(azure("az://acct" + block), "https://acct.blob.core.windows.net" + block);
    // A host with a dot or a port is a full host name; malformed URLs pass unchanged.
    for (std::string host : {"host.example:10000/c/b", "host:10000/c/b", "my.host/c"})
        EXPECT_EQ(azure("az://" + host), "https://" + host);
    for (char const* url : {"az:nothing", "az://acct", "az:/acct/c/b", "az:", "", "azure"})
        EXPECT_EQ(azure(url), url);
    env.set("MDX_AZURE_BLOB_SUFFIX", ".blob.localhost:10000");
    EXPECT_EQ(azure("az://acct/c/b"), "https://acct.blob.localhost:10000/c/b");
}

TEST(WadoUrl, uriAndRsFormsTheirTransferSyntaxAndMalformedUrls)
{
    LmCurlHelper helper(nullptr);
    std::string const accept = "Accept: multipart/related; type=\"application/dicom\"";
    std::string const uri = "?requestType=WADO&studyUID=1&seriesUID=2&objectUID=3";
    std::string const rs = "/studies/1/series/2/instances/3";
    // WADO-URI adds no header, WADO-RS its Accept line behind the caller's.
    std::tuple<std::string, std::string, std::string> const cases[] = {
        {"wa://pacs.example/wado/1/2/3", "http://pacs.example/wado" + uri, ""},
        {"was://h:8443/p/1/2/3_x124", "https://h:8443/p" + uri + "&transferSyntax=1.2.840.10008.1.2.4.90",
         ""},
        {"wa://h/p/1/2/3_x2", "http://h/p" + uri + "&transferSyntax=1.2.840.10008.1.2.4.70", ""},
        {"wr://h/dicomweb/1/2/3", "http://h/dicomweb" + rs, accept},
        {"wrs://h:443/p/1/2/3_x126", "https://h:443/p" + rs,
         accept + "; transfer-syntax=1.2.840.10008.1.2.4.80"},
    };
    for (auto const& [url, expected, header] : cases) {
        Strings headers{"X-Caller: kept"};
        EXPECT_EQ(helper.convertWadoUrl(url, headers), expected);
        EXPECT_EQ(headers, (header.empty() ? Strings{"X-Caller: kept"} : Strings{"X-Caller: kept", header}))
            << url;
    }
    // Zero, unknown or unreadable numbers give no transfer syntax.
    for (std::string tail :
         {"_x0", "_x1", "_x100", "_x103", "_x129", "_x132", "_x147", "_x999", "_x", "_xabc"}) {
        Strings headers;
        EXPECT_EQ(helper.convertWadoUrl("wa://h/p/1/2/3" + tail, headers), "http://h/p" + uri);
        EXPECT_EQ(helper.convertWadoUrl("wrs://h/p/1/2/3" + tail, headers), "https://h/p" + rs);
        EXPECT_EQ(headers, Strings{accept}) << tail;
    }
    // Fewer than three slashes behind the scheme, up to the first "_x", give nothing; "w/s" has an
    // "s" as third character, so its scheme is three long.
    for (char const* url : {"", "wa", "wa://host", "wa:/a/b", "wr://h", "wrs:/a/b_x2", "was://h_x2/a/b/c",
                            "wa://h_x/1/2/3", "w/s/a/b", "/a/b/c"}) {
        Strings headers;
        EXPECT_EQ(helper.convertWadoUrl(url, headers), "") << url;
        EXPECT_TRUE(headers.empty()) << url;
    }
}

TEST(WadoUrl, transferSyntaxNumbers)
{
    std::map<int, std::string> const table = {
        {2, "4.70"},    {8, "4.70"},    {104, "1.99"}, {105, "5"},     {123, "4.70"}, {124, "4.90"},
        {125, "4.91"},  {126, "4.80"},  {127, "4.81"}, {128, "4.100"}, {139, "4.94"}, {140, "4.95"},
        {141, "4.107"}, {142, "4.108"}, {143, "7.1"},  {144, "7.2"},   {145, "7.3"},  {146, "1.98"},
    };
    auto const uid = &LmCurlHelper::getTransferSyntaxUID;
    for (auto const& [number, tail] : table)
        EXPECT_EQ(uid(number), "1.2.840.10008.1.2." + tail) << number;
    for (int number = 106; number <= 122; ++number) // JPEG .50 to .66
        EXPECT_EQ(uid(number), "1.2.840.10008.1.2.4." + std::to_string(number - 56));
    for (int number = 133; number <= 138; ++number) // .101 to .106
        EXPECT_EQ(uid(number), "1.2.840.10008.1.2.4." + std::to_string(number - 32));
    int known = 0; // those 41 are all there are
    for (int number : {10106, INT_MAX, INT_MIN})
        known += !uid(number).empty();
    for (int number = -300; number <= 1000; ++number)
        known += !uid(number).empty();
    EXPECT_EQ(known, 41);
}

// ===================================================== building requests

class ClientRequests : public ::testing::Test
{
protected:
    // Every host is a loopback name on a closed port; s3 URLs find no credentials.
    void SetUp() override
    {
        TearDown();
        env.set("MDX_EC2_METADATA_ADDRESS", "127.0.0.1:" + port).set("AWS_CONFIG_FILE", "/nonexistent");
        env.set("MDX_S3_DOMAIN", "localhost:" + port).set("MDX_AZURE_BLOB_SUFFIX", ".blob.localhost:" + port);
        env.set("MDX_GCS_DOWNLOAD_ENDPOINT", gcs + "/down/").set("MDX_GCS_UPLOAD_ENDPOINT", gcs + "/up/");
        env.set("MDX_GCS_HOST", "gcs.localhost").unset("MDX_CONFIG");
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
    std::string plain(std::string const& rest) const { return "http://h.localhost:" + port + rest; }

    LmCurlClient* client = LmCurlClient::instance();
    std::string port = std::to_string(closedPort());
    std::string gcs = "https://gcs.localhost:" + port, azure = "https://acct.blob.localhost:" + port + "/c/b";
    ScopedEnv env;
};

TEST_F(ClientRequests, sessionIdentifierOnlyOnPlainUrlsAndFileServerTokensOnlyWithout)
{
    Built const none = build(plain("/x?a=1"), QByteArray(), {"X-Caller: 1"});
    EXPECT_EQ(none.url, plain("/x?a=1"));
    EXPECT_EQ(none.headers, Strings{"X-Caller: 1"});
    client->setSessionID("S1", false);
    EXPECT_EQ(client->sessionID(), "S1");
    for (auto const& [in, out] :
         Pairs{{"/x", "/x?s=S1"}, {"/x?a=1", "/x?a=1&s=S1"}, {"/d?a&b=2", "/d?a&b=2&s=S1"}})
        EXPECT_EQ(build(plain(in)).url, plain(out));
    EXPECT_TRUE(build(plain("/x")).headers.empty());
    // Not on provider URLs, whose first two letters decide; s3 goes unsigned without credentials.
    EXPECT_EQ(build("gs://b/k/x").url, gcs + "/down/b/k%2Fx");
    EXPECT_EQ(build("az://acct/c/b").url, azure);
    EXPECT_EQ(build("azure://acct/c/b").url, azure);
    Built const s3 = build("s3://bucket/key");
    EXPECT_EQ(s3.url, "https://bucket.s3.localhost:" + port + "/key");
    EXPECT_TRUE(s3.headers.empty());

    client->setSessionID("S2", true);
    Built const bearer = build(plain("/x?a=1"));
    EXPECT_EQ(bearer.url, plain("/x?a=1"));
    EXPECT_EQ(bearer.headers, Strings{"Authorization: Bearer S2"});
    EXPECT_TRUE(build("gs://b/k").headers.empty());

    env.set("MDX_STORAGE_SERVERS", "ffs.localhost").set("FFS2/Port", port).set("FFS2/BearerToken", "tok-C");
    client->setFFS2Parameters("main");
    EXPECT_EQ(client->helper()->getFFS2Port("ffs.localhost"), port);
    std::string const file = "http://ffs.localhost:" + port + "/file";
    client->setSessionID("S4", false);
    Built const withSession = build(file);
    EXPECT_EQ(withSession.url, file + "?s=S4");
    EXPECT_TRUE(withSession.headers.empty());
    client->setSessionID("", false);
    EXPECT_EQ(build(file).headers, Strings{"Authorization: Bearer tok-C"});
}

TEST_F(ClientRequests, providerAuthorizationLinesAndPosts)
{
    EXPECT_TRUE(build("gs://b/k").headers.empty());
    client->helper()->setGoogleAuthorizationProvider([] { return std::string(); });
    EXPECT_TRUE(build("gs://b/k").headers.empty());
    client->helper()->setGoogleAuthorizationProvider([] { return std::string("Authorization: Bearer g"); });
    EXPECT_EQ(build("gs://b/k").headers,
              (Strings{"Authorization: Bearer g", "Host: gcs.localhost", "Cache-Control: no-transform"}));

    EXPECT_TRUE(build("az://acct/c/b").headers.empty());
    client->helper()->setAzureAuthorizationProvider([] { return std::string("Authorization: Bearer a"); });
    Strings expected{"Authorization: Bearer a", "Cache-Control: no-transform", "x-ms-version: 2020-04-08"};
    Strings headers;
    client->helper()->addAzureAuthorizationHeader("https://h.localhost", headers); // Host: a '/' from 8 on
    EXPECT_EQ(headers, expected);
    expected.push_back("Host: acct.blob.localhost:" + port);
    EXPECT_EQ(build("az://acct/c/b").headers, expected);

    // A POST gets an empty Expect and Google's upload endpoint.
    EXPECT_TRUE(has(build(plain("/x"), "body").headers, "Expect: "));
    EXPECT_FALSE(has(build(plain("/x")).headers, "Expect:", true));
    EXPECT_EQ(build("gs://b/k", "body").url, gcs + "/up/b/k");
}

TEST_F(ClientRequests, firstRangeIsAtLeast1025BytesForPartialGetsOverSeveralConnections)
{
    int const partial = LmCurlClient::PartialRequests, head = LmCurlClient::Head | LmCurlClient::Tolerate404;
    std::tuple<int, int, char const*, int, int64_t> const cases[] = {
        {100, 4, nullptr, partial, 1024},  {12582912, 4, nullptr, partial, 12582911},
        {1025, 4, nullptr, partial, 1024}, {1026, 4, nullptr, partial, 1025},
        {100, 1, nullptr, partial, -1},    {100, 2, nullptr, partial, 1024},
        {100, 2, "body", partial, -1},     {100, 4, nullptr, 0, -1},
        {100, 4, nullptr, head, -1},
    };
    for (auto const& [chunk, connections, post, flags, to] : cases) {
        client->setChunkSizeForPartialRequests(chunk);
        client->setNumConcurrentRequestsPerFile(connections);
        Built const built = build(plain("/x"), post, {}, flags);
        EXPECT_EQ(built.to, to) << chunk << " " << connections << (post ? " post " : " ") << flags;
        EXPECT_EQ(built.from, 0);
        EXPECT_EQ(built.head, flags == head);
        EXPECT_EQ(has(built.headers, "Range:", true), to >= 0);
        EXPECT_EQ(has(built.headers, "Range: bytes=0-" + std::to_string(to)), to >= 0);
    }
}

TEST(FileServers, portsAndTokensFromEveryConfigurationAddUp)
{
    ScopedEnv env;
    env.unset("MDX_CONFIG").set("MDX_STORAGE_SERVERS", "fs1, fs2").set("FFS2/Port", "9000");
    env.set("FFS2/BearerToken", "tok-A");
    LmCurlHelper helper(nullptr);
    helper.setFFS2Parameters(nullptr);
    // A second configuration adds, but never replaces.
    env.set("MDX_STORAGE_SERVERS", "fs1,fs3").set("FFS2/Port", "9100").set("FFS2/BearerToken", "tok-B");
    helper.setFFS2Parameters("other");
    for (auto const& [server, port] :
         Pairs{{"fs1", "9000"}, {"fs2", "9000"}, {"fs3", "9100"}, {"fs4", "8181"}})
        EXPECT_EQ(helper.getFFS2Port(server), port) << server;
    // The key is everything in front of the first '/' behind a "//" found from the sixth character on.
    for (auto const& [url, token] : Pairs{{"http://fs1:9000/data/x.dcm", "tok-A"},
                                          {"http://fs2:9000/", "tok-A"},
                                          {"http://fs1:9100/x", "tok-B"},
                                          {"http://fs3:9100/x", "tok-B"}})
        EXPECT_EQ(helper.getFFS2BearerToken(url), token) << url;
    for (char const* url : {"http://fs1:8181/x", "https://fs1:9000/x", "http://fs1:9000", "http:/fs1:9000/x",
                            "xhttp://fs1:9000/x", "ws://fs1:9000/x", "short", "http:/", ""})
        EXPECT_EQ(helper.getFFS2BearerToken(url), "") << url;
    Strings headers;
    helper.addRequestHeaders("http://fs3:9100/x", headers);
    helper.addRequestHeaders("http://elsewhere:9100/x", headers);
    EXPECT_EQ(headers, Strings{"Authorization: Bearer tok-B"});

    // A token without port from a configuration file: the default port.
    QTemporaryDir dir;
    QString const ini = QDir(dir.path()).filePath("mdx.ini");
    ASSERT_TRUE(writeFile(ini, "MDX_STORAGE_SERVERS=store1,store2\n[FFS2]\nPort=\nBearerToken=tok-ini\n"));
    env.unset("MDX_STORAGE_SERVERS").unset("FFS2/Port").unset("FFS2/BearerToken");
    env.set("MDX_CONFIG", ini.toStdString());
    LmCurlHelper fromFile(nullptr);
    fromFile.setFFS2Parameters("main");
    EXPECT_EQ(fromFile.getFFS2Port("store1"), "8181");
    EXPECT_EQ(fromFile.getFFS2BearerToken("http://store1:8181/x"), "tok-ini");
    EXPECT_EQ(fromFile.getFFS2BearerToken("http://store2:8181/x"), "tok-ini");
    EXPECT_EQ(fromFile.getFFS2BearerToken("http://store3:8181/x"), "");

    env.unset("MDX_CONFIG").set("MDX_STORAGE_SERVERS", "p1").set("FFS2/Port", "7000");
    LmCurlHelper portOnly(nullptr);
    portOnly.setFFS2Parameters("main");
    EXPECT_EQ(portOnly.getFFS2Port("p1"), "7000");
    EXPECT_EQ(portOnly.getFFS2BearerToken("http://p1:7000/x"), "");

    env.unset("MDX_STORAGE_SERVERS").set("FFS2/Port", "7100").set("FFS2/BearerToken", "t");
    LmCurlHelper noServers(nullptr);
    noServers.setFFS2Parameters("main");
    EXPECT_EQ(noServers.getFFS2Port("p1"), "8181");
    EXPECT_EQ(noServers.getFFS2BearerToken("http://p1:7100/x"), "");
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

TEST(McFilename, urlWadoAndContainerRules)
{
    for (char const* url : {"http://h/x", "https://h", "s3://b/k", "gs://b/k", "az://a/c/b", "wa://h/1/2/3",
                            "was://h/1/2/3", "wr://h/1/2/3", "wrs://h/1/2/3", "a+b-c.d://x", "s3://"})
        EXPECT_TRUE(McFilename::isUrl(url) && LmCurlClient::isUrl(url)) << url;
    for (char const* path : {"C:/data/x.dcm", "c://x", "/tmp/file", "relative/file", "", "http:/x", "http:x",
                             "ht tp://x", "://x", "_x://y"})
        EXPECT_FALSE(McFilename::isUrl(path) || LmCurlClient::isUrl(path)) << path;
    for (char const* url : {"wa://h/1/2/3", "was://h/1/2/3", "wr://h/1/2/3", "wrs://h/1/2/3"})
        EXPECT_TRUE(McFilename::isWado(url)) << url;
    for (char const* url : {"wad://h/x", "w://h/x", "http://h/wa://", "s3://b/k", "wa:/h/x", "", "/wa/1/2/3"})
        EXPECT_FALSE(McFilename::isWado(url)) << url;
    for (char const* path : {"/data/study.kz/member.dcm", "s3://b/x.kz/y", "rel.kz/m"})
        EXPECT_TRUE(McFilename::isInContainer(path)) << path;
    for (char const* path : {"/data/.kz/member", "/data/study.kz", "/data/study.kzz/m",
                             "/data/study.kz.bak/m", "a\\.kz/m", "", ".kz/m"})
        EXPECT_FALSE(McFilename::isInContainer(path)) << path;
    EXPECT_FALSE(McFilename::isUrl(nullptr) || McFilename::isWado(nullptr) ||
                 McFilename::isInContainer(nullptr));
}

TEST(McSocket, refusedAndAcceptedConnectionsAreAnsweredAtOnce)
{
    int open = -1;
    int const listener = loopbackSocket(open, true);
    ASSERT_GT(open, 0);
    std::tuple<char const*, int, int> const cases[] = {{"127.0.0.1", closedPort(), 50},
                                                       {"127.0.0.1", closedPort(), 5000},
                                                       {"127.0.0.1", open, 50},
                                                       {"localhost", open, 50}};
    for (auto const& [host, port, timeout] : cases) {
        auto const t0 = std::chrono::steady_clock::now();
        int const socket = McSocket::connect(host, port, timeout, 0, 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100)) << host << timeout;
        EXPECT_EQ(socket >= 0, port == open) << host << " " << port;
        EXPECT_EQ(port == open ? ::close(::accept(listener, nullptr, nullptr)) : 0, 0);
        McSocket::close(socket); // a negative value is ignored
    }
    ::close(listener);
    EXPECT_LT(McSocket::connect(nullptr, open, 50), 0);
    EXPECT_LT(McSocket::connect("127.0.0.1", 0, 50), 0);
}

// ================================================================ signing

TEST(AwsKeyDerivation, publishedExampleAndS3KeysMatchTheIndependentChain)
{
    // AWS's documented ListUsers example for service iam: the key, then the signature.
    std::string const key = signingKey(kExampleSecret, "20150830", "us-east-1", "iam");
    EXPECT_EQ(toHex(key), "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
    EXPECT_EQ(
        toHex(hmacSha256(key, "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/iam/aws4_request\n"
                              "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59")),
        "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
    EXPECT_EQ(toHex(signingKey(kExampleSecret, "20120215", "us-east-1", "iam")),
              "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");

    auto credentials = makeCredentials("AKID", kExampleSecret, "us-east-1", QDate(2015, 8, 30));
    EXPECT_EQ(credentials->dateStamp, "20150830");
    EXPECT_EQ(credentials->signingKey.toHex().toStdString(), // as Python's hmac derives it for s3
              "32f78051dcde24c552811d654f4a769112bb834b03975cdd6b1fd7d16248c269");
    LmAwsAuth::computeSecreteSigV4(nullptr, QDate(2026, 1, 1)); // nothing to do, no crash
}

class AwsSigning : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LmCurlClient::instance(); // reads its debug setting once, when made
        savedDebug = LmCurlClient::sDebug;
        env.set("MDX_EC2_METADATA_ADDRESS", "127.0.0.1:" + std::to_string(closedPort()))
            .set("AWS_CONFIG_FILE", missing);
        env.unset("IAM_ROLE").unset("MDX_CONFIG").unset("MDX_S3_DOMAIN");
        LmAwsAuth::resetInstanceProbe();
    }
    void TearDown() override
    {
        LmCurlClient::sDebug = savedDebug;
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
    ScopedEnv env;
    LogCapture log;
    bool savedDebug = false;
    int files = 0;
};

TEST_F(AwsSigning, withoutCredentialsNothingIsSignedAndEveryTryIsReported)
{
    LmAwsAuth auth;
    Strings headers{"X-Keep: 1"};
    EXPECT_EQ(auth.prepareRequest("GET", "s3://bucket/key", headers), "https://bucket.s3.amazonaws.com/key");
    env.set("MDX_S3_DOMAIN", "s3.localhost:4568");
    EXPECT_EQ(auth.prepareRequest("PUT", "s3://b/d/k?uploads=", headers),
              "https://b.s3.s3.localhost:4568/d/k?uploads=");
    EXPECT_EQ(auth.prepareRequest("GET", "s3:///b/k", headers), "https://b.s3.s3.localhost:4568/k");
    EXPECT_EQ(auth.prepareRequest("GET", "s3://b", headers), "https://b.s3.s3.localhost:4568");
    EXPECT_EQ(headers, Strings{"X-Keep: 1"});
    EXPECT_EQ(auth.readCredentialsFromFile(), nullptr);
    EXPECT_EQ(log.count(McLogFile::LevelError, "AWS config file " + missing + " does not exist"), 5);

    env.set("AWS_CONFIG_FILE", configFile("[default]\naws_access_key_id=AKID\naws_secret_access_key=s\n"));
    EXPECT_EQ(auth.readCredentialsFromFile(), nullptr);
    EXPECT_EQ(
        log.count(McLogFile::LevelError,
                  "aws_access_key_id, aws_secret_access_key, and/or region not set in [default] section"),
        1);
}

TEST_F(AwsSigning, signaturesMatchBotocore)
{
    // By botocore 1.29 (S3SigV4Auth, UNSIGNED-PAYLOAD, as tests/peers/sigv4_peer.py) for AWS's example key.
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
        LmAwsAuth auth;
        auth.setCredentials(
            makeCredentials("AKIAIOSFODNN7EXAMPLE", kExampleSecret, c.region, c.now.date(), c.token));
        Strings headers = c.headers;
        std::string const host = std::string("examplebucket.s3.") + c.region + ".amazonaws.com";
        EXPECT_EQ(auth.prepareRequest(c.verb, c.url, headers, c.now),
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

TEST_F(AwsSigning, lastContentMd5IsSignedFirstQueriesStayAsWrittenAndTheDateIsUtc)
{
    LmCurlClient::sDebug = true; // logs the canonical request
    QDateTime const now = utc(2026, 11, 13, 23, 44, 29);
    LmAwsAuth auth;
    auth.setCredentials(makeCredentials("AKID", "secret", "us-east-1", now.date()));
    Strings headers{"Content-Type: a/b", "Content-MD5: first==", "Content-MD5: abc==", "Content-Length: 3"};
    auth.prepareRequest("PUT", "s3://b/k", headers, now);
    EXPECT_NE(headers.back().find("SignedHeaders=content-md5;host;x-amz-content-sha256;x-amz-date, "),
              std::string::npos);
    std::string const canonical =
        "Canonical request:\nPUT\n/k\n\ncontent-md5:abc==\nhost:b.s3.us-east-1.amazonaws.com\n";
    EXPECT_EQ(log.count(McLogFile::LevelInfo, canonical), 1);
    for (auto const& [uri, query] :
         Pairs{{"/d/k", "partNumber=1&uploadId=x"}, {"/k", "uploadId=x&partNumber=1"}, {"/k", ""}}) {
        std::string const rest = uri + (query.empty() ? "" : "?" + query);
        Strings none;
        EXPECT_EQ(auth.prepareRequest("POST", "s3://b" + rest, none, now),
                  "https://b.s3.us-east-1.amazonaws.com" + rest);
        EXPECT_EQ(
            log.count(McLogFile::LevelInfo, "Canonical request:\nPOST\n" + uri + "\n" + query + "\nhost:"),
            1);
    }
    // A local time is turned into UTC first, also across the day.
    headers.clear();
    auth.prepareRequest("GET", "s3://b/k", headers,
                        QDateTime(QDate(2026, 11, 14), QTime(1, 4, 5), Qt::OffsetFromUTC, 7200));
    EXPECT_EQ(headers[2], "X-Amz-Date: 20261113T230405Z");
    EXPECT_NE(headers[3].find("/20261113/us-east-1/s3/aws4_request"), std::string::npos);
}

TEST_F(AwsSigning, credentialsWith119SecondsLeftAreRenewedWith120NotYet)
{
    LmCurlClient::sDebug = true; // logs the metadata probe
    env.set("AWS_CONFIG_FILE",
            configFile("aws_access_key_id=FILEKEY\naws_secret_access_key=fs\nregion=us-east-1\n"));
    QDateTime const now = utc(2026, 11, 13, 12, 0, 0);
    LmAwsAuth keep;
    auto const fresh = makeCredentials("OLDKEY", "old", "us-east-1", now.date(), "t", now.addSecs(120));
    keep.setCredentials(fresh);
    EXPECT_EQ(keep.getCredentials(now), fresh);
    EXPECT_EQ(log.count(McLogFile::LevelInfo, "not running on an EC2 instance"), 0);
    for (int left : {119, -3600}) {
        LmAwsAuth renew;
        renew.setCredentials(
            makeCredentials("OLDKEY", "old", "us-east-1", now.date(), "t", now.addSecs(left)));
        auto const renewed = renew.getCredentials(now);
        ASSERT_TRUE(renewed);
        EXPECT_EQ(renewed->accessKeyId, "FILEKEY");
        EXPECT_TRUE(renewed->token.empty() && renewed->expiration.isNull());
        EXPECT_EQ(renewed->signingKey.toStdString(), signingKey("fs", "20261113", "us-east-1"));
        EXPECT_EQ(renew.getCredentials(now), renewed); // stored
    }
    // The metadata probe first, failing once for the process, then the file.
    EXPECT_EQ(log.count(McLogFile::LevelInfo, "not running on an EC2 instance"), 1);
    EXPECT_EQ(log.count(McLogFile::LevelInfo, "Reading credentials from config file"), 2);

    env.set("AWS_CONFIG_FILE", missing);
    LmAwsAuth expired;
    expired.setCredentials(makeCredentials("OLDKEY", "old", "us-east-1", now.date(), "t", now.addSecs(60)));
    Strings headers;
    EXPECT_EQ(expired.prepareRequest("GET", "s3://b/k", headers, now), "https://b.s3.amazonaws.com/k");
    EXPECT_TRUE(headers.empty());
    EXPECT_EQ(expired.getCredentials(now), nullptr);
    EXPECT_EQ(log.count(McLogFile::LevelError, "does not exist"), 2);
}

TEST_F(AwsSigning, dayRollReKeysACopyAndLeavesTheOldOneAlone)
{
    LmCurlClient::sDebug = true;
    QDateTime const evening = utc(2026, 11, 13, 23, 59, 59), morning = utc(2026, 11, 14, 0, 0, 1);
    for (std::string const token : {"", "tok"}) {
        QDateTime const expiration = token.empty() ? QDateTime() : evening.addSecs(6 * 3600);
        auto const old = makeCredentials("AKID", "secret", "us-east-1", evening.date(), token, expiration);
        QByteArray const oldKey = old->signingKey;
        LmAwsAuth auth;
        auth.setCredentials(old);
        EXPECT_EQ(auth.getCredentials(evening), old);
        auto const next = auth.getCredentials(morning);
        ASSERT_TRUE(next && next != old);
        EXPECT_EQ(auth.getCredentials(morning), next);
        EXPECT_EQ(next->token, token);
        EXPECT_EQ(next->expiration, expiration);
        EXPECT_EQ(next->dateStamp, "20261114");
        EXPECT_EQ(next->signingKey.toStdString(), signingKey("secret", "20261114", "us-east-1"));
        // Whoever still holds the old object signs on with yesterday's key.
        EXPECT_EQ(old->signingDate, QDate(2026, 11, 13));
        EXPECT_EQ(old->dateStamp, "20261113");
        EXPECT_EQ(old->signingKey, oldKey);
        Strings headers;
        auth.prepareRequest("GET", "s3://b/k", headers, morning);
        EXPECT_NE(headers.back().find("Credential=AKID/20261114/us-east-1/s3/aws4_request"),
                  std::string::npos);
    }
    // No network and no file for a day roll.
    EXPECT_EQ(log.count(McLogFile::LevelInfo, "not running on an EC2 instance"), 0);
    EXPECT_EQ(log.count(McLogFile::LevelError, "does not exist"), 0);
}

TEST_F(AwsSigning, configFileTopLevelDefaultSectionOrHomeFolder)
{
    ASSERT_TRUE(
        writeFile(QDir(dir.path()).filePath("home/.aws/config"),
                  "[default]\naws_access_key_id=AKIDHOME\naws_secret_access_key=home\nregion=us-east-2\n"));
    env.set("HOME", QDir(dir.path()).filePath("home").toStdString());
    std::tuple<std::optional<std::string>, char const*, char const*, char const*> const cases[] = {
        {configFile("aws_access_key_id = AKIDTOP\naws_secret_access_key = top/s\nregion = eu-west-1\n"),
         "AKIDTOP", "top/s", "eu-west-1"},
        {configFile("[profile other]\naws_access_key_id = AKIDOTHER\naws_secret_access_key = other\n"
                    "region = us-west-2\n\n[default]\naws_access_key_id = AKIDDEF\n"
                    "aws_secret_access_key = def\nregion = ap-southeast-2\n"),
         "AKIDDEF", "def", "ap-southeast-2"},
        {std::nullopt, "AKIDHOME", "home", "us-east-2"}, // none named
    };
    for (auto const& [file, keyId, secret, region] : cases) {
        env.set("AWS_CONFIG_FILE", file);
        auto const credentials = LmAwsAuth().readCredentialsFromFile();
        ASSERT_TRUE(credentials);
        EXPECT_EQ(credentials->accessKeyId, keyId);
        EXPECT_EQ(credentials->secretAccessKey, secret);
        EXPECT_EQ(credentials->region, region);
        EXPECT_TRUE(credentials->token.empty() && credentials->expiration.isNull());
    }
    EXPECT_EQ(log.count(McLogFile::LevelInfo, "Reading credentials from config file"), 3);
}

TEST(AwsSigningLocale, asciiDigitsWhateverTheSystemLanguage)
{
    // Qt reads the system locale once per process: a fresh copy of the binary runs with an Arabic one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("LC_ALL", "ar_EG.UTF-8", 1);
            if (QDate(2026, 11, 13).toString("yyyy") == "2026")
                std::_Exit(3); // the locale did not take effect: the test proves nothing
            QDateTime const now = utc(2026, 11, 13, 23, 44, 29);
            LmAwsAuth auth;
            auth.setCredentials(makeCredentials("AKID", "secret", "us-east-1", now.date()));
            Strings h;
            auth.prepareRequest("GET", "s3://b/k", h, now);
            bool const ascii =
                h.size() == 4 && h[2] == "X-Amz-Date: 20261113T234429Z" &&
                h[3].find("Credential=AKID/20261113/us-east-1/s3/aws4_request") != std::string::npos;
            std::_Exit(ascii ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
