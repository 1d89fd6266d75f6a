// The service answers whoever reaches its port. The input is one request after the HTTP
// library's parsing: a first line "METHOD TARGET", header lines "Name: value", an empty line, the
// body. The service has a jobs folder with one good job and one whose image is missing, a token,
// and no programmer. Every answer must be a status the service gives, an error must be
// {"error", "exit_code"}, nothing but GET / may pass without the token, and no run may start.

#include "FuzzSupport.h"

#include "serve/Service.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <set>
#include <string>

namespace {

// Made once in LLVMFuzzerInitialize and kept for every input, so all runs share the service and
// its jobs folder.
QTemporaryDir* folder = nullptr;
qv::serve::Service* service = nullptr;

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes);
}

// Turns each %XX with two hex digits into its byte; a % not followed by two hex digits is kept as
// it is, so "a%2" and "%zz" pass through unchanged.
std::string percentDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Lines are split only on '\n', so a '\r' stays part of the method, target, header or body it
// ends; a first line without a space gives the whole line as the method and an empty path.
qv::serve::ApiRequest requestOf(const std::string& input) {
    qv::serve::ApiRequest request;
    size_t at = input.find('\n');
    const std::string first = input.substr(0, at);
    const size_t space = first.find(' ');
    request.method = first.substr(0, space);
    std::string target = space == std::string::npos ? std::string() : first.substr(space + 1);
    const size_t question = target.find('?');
    request.path = percentDecoded(target.substr(0, question));
    if (question != std::string::npos) {
        std::string query = target.substr(question + 1);
        // The loop runs once more at the end of the query, so empty pairs still make entries:
        // "a=1&b&" gives a="1", b="" and an empty name with an empty value; a name seen twice
        // keeps its last value.
        for (size_t start = 0; start <= query.size();) {
            const size_t end = std::min(query.find('&', start), query.size());
            const std::string pair = query.substr(start, end - start);
            const size_t eq = pair.find('=');
            request.query[percentDecoded(pair.substr(0, eq))] =
                eq == std::string::npos ? std::string() : percentDecoded(pair.substr(eq + 1));
            start = end + 1;
        }
    }
    // Each further line up to the first empty one is a header; the body is everything after that
    // empty line, and with no empty line the body stays empty.
    while (at != std::string::npos) {
        const size_t next = input.find('\n', at + 1);
        const std::string line = input.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        at = next;
        if (line.empty()) {
            request.body = at == std::string::npos ? std::string() : input.substr(at + 1);
            break;
        }
        // Names are lower-cased so the checks below can look up "authorization" whatever case was
        // sent; a line without ": " becomes a name with an empty value, and a later header of the
        // same name replaces an earlier one.
        const size_t colon = line.find(": ");
        std::string name = line.substr(0, colon);
        for (char& c : name)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        request.headers[name] = colon == std::string::npos ? std::string() : line.substr(colon + 2);
    }
    return request;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    folder = new QTemporaryDir();
    const QString jobs = folder->path() + QStringLiteral("/jobs");
    QDir().mkpath(jobs);
    // The good job names app.bin with the real SHA-256 of its bytes; the second job names an image
    // that is never written, and outside.json lies beside the jobs folder rather than in it.
    QByteArray image(4096, '\x5a');
    writeFile(jobs + QStringLiteral("/app.bin"), image);
    const QByteArray digest = QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex();
    writeFile(jobs + QStringLiteral("/board.json"), "{\"steps\": [{\"program-mcu\": \"app.bin\", \"sha256\": \"" + digest + "\"}]}");
    writeFile(jobs + QStringLiteral("/gone.json"), "{\"steps\": [{\"program-mcu\": \"none.bin\", \"sha256\": \"" + digest + "\"}]}");
    writeFile(folder->path() + QStringLiteral("/outside.json"), "{}");
    qv::serve::ServeOptions options;
    options.port = 8310;
    options.jobsFolder = jobs;
    options.token = QStringLiteral("fuzz-token");
    service = new qv::serve::Service(options);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qvfuzz::ExactCopy input(data, size);
    const qv::serve::ApiRequest request = requestOf(std::string(input.chars(), input.size()));
    const qv::serve::ApiResponse response = service->handle(request);

    // 202 is a status the service may give, but it is then ruled out below because no programmer
    // is given to start a run.
    static const std::set<int> statuses = {200, 202, 400, 401, 403, 404, 405, 409, 413, 415, 422, 431, 500, 503};
    QVFUZZ_REQUIRE(statuses.count(response.status) == 1);
    // No programmer: nothing can start.
    QVFUZZ_REQUIRE(response.status != 202);
    const auto authorization = request.headers.find("authorization");
    const bool carriesToken = authorization != request.headers.end() && authorization->second == "Bearer fuzz-token";
    const auto token = request.query.find("token");
    const bool streamToken = request.path == "/api/v1/events" && token != request.query.end() && token->second == "fuzz-token";
    // A success other than GET / needs the bearer header, or the query token on the events path
    // only; the header is found by its lower-case name because requestOf lower-cased it.
    if (response.status < 300 && !(request.method == "GET" && request.path == "/"))
        QVFUZZ_REQUIRE(carriesToken || streamToken);
    if (response.eventStream)
        QVFUZZ_REQUIRE(response.status == 200 && request.path == "/api/v1/events");
    if (response.status >= 400) {
        // Text that is not a JSON object gives an empty object here, so an error body that is not
        // such an object fails both checks.
        const QJsonObject error = QJsonDocument::fromJson(QByteArray::fromStdString(response.body)).object();
        QVFUZZ_REQUIRE(error.value(QStringLiteral("error")).isString());
        QVFUZZ_REQUIRE(error.value(QStringLiteral("exit_code")).isDouble());
    }
    // No answer carries a cross-origin header.
    for (const auto& [name, value] : response.headers)
        QVFUZZ_REQUIRE(name.rfind("Access-Control", 0) != 0);
    return 0;
}
