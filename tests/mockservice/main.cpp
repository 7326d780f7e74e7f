// mockservice: a signing service for tests and demos, played from a script.
//
// Usage:
//   mockservice --cert CHAIN.pem --key KEY.pem [--script FILE] [--record FILE] [--stdin]
//
// Serves HTTPS on a free port of 127.0.0.1 with the given server certificate
// chain (the server's certificate first), which should come from a test CA that the client
// trusts through its deployment file. Once listening it prints the port on a
// line of its own on standard output. It stops on SIGINT or SIGTERM and, with
// --stdin, when standard input closes or becomes readable, so a test that dies
// takes the service with it.
//
// Endpoints (all POST with a JSON body naming "sessionId", except the whitelist):
//   GET /whitelist/whitelist.json?server=H   the proxy whitelist
//   /session         session data; with a "cancel" member, the cancellation
//   /certificate     the chosen certificate
//   /unsignedHashes  the unsigned hashes (HTTP 202 while "pending" lasts)
//   /signedHashes    the signed hashes, each verified with OpenSSL
//   /state           the session's state
// The session URL to hand the client is https://127.0.0.1:PORT/session.
//
// The script is one JSON object:
//   "whitelist": ["127.0.0.1"]        the whitelist reply (this is the default)
//   "whitelistFaults": [fault, ...]   faults of the whitelist requests in turn
//   "sessions": [session, ...]
// A session:
//   "sessionId": "s1"                 required
//   "mode": "SIGN" | "SELECT_CERTIFICATE" | "SELECT_CERTIFICATE_AND_SIGN" (default) | "TEST"
//                                     decides which members the replies carry
//   "version", "SPName", "message", "filters"
//                                     sent as they stand ("version" defaults to "1")
//   "certificate": PEM                "SIGN": the certificate the service names and
//                                     checks signatures against; other modes check
//                                     against the posted certificate
//   "hashAlgorithm": OID              default SHA-256 "2.16.840.1.101.3.4.2.1"
//   "documents": [{"documentId", "name", "downloadUrl", "content", "unsignedHash"}]
//                                     the hash is the digest of "content" (default:
//                                     the identifier) unless "unsignedHash" is given,
//                                     which is then sent as it stands; an element
//                                     without a text "documentId" is only sent as it
//                                     stands in the session data
//   "breakHashes": true               computed hashes sent in 64-character lines
//   "pending": 3                      HTTP 202 replies before the unsigned hashes
//   "states": ["WAITING_FOR_CERTIFICATE", "FINISHED"]
//                                     state replies in turn, the last one repeated;
//                                     without it the state follows the session
//   "stateUrl": false                 leave "stateUrl" out of the session data
//   "allMembers": true                send every member of the session data in
//                                     every mode
//   "faults": {"session"|"cancel"|"certificate"|"unsignedHashes"|"signedHashes"|"state":
//              [fault or null, ...]}  the n-th fault applies to the n-th request
// A fault changes one reply:
//   "status": 500                     another HTTP status; a status other than 200
//                                     and 202 starts from the body {"sessionId"}
//   "set": {"member": value}          members replaced or added (another "sessionId",
//                                     a wrong type, a 420's "code" and "message")
//   "remove": ["member"]              members left out
//   "padding": N                      a "padding" member of N bytes
//   "nest": N, "nestObjects": true    a first member "nested" holding N arrays (or
//                                     objects) one inside the other
//   "body": "text"                    the body replaced as it stands
//   "contentType": "text/plain"       another content type
//   "stallMs": N                      answer only after N ms
//   "drop": true                      close the connection without an answer
//
// The record (--record) gets one JSON line per request, written before the
// reply goes out: "seq", "ms", "method", "path", "query", "endpoint",
// "sessionId", "userAgent", "contentType", "body" (the raw request body),
// "status" (the reply's), "drop", "stallMs", and for signed hashes "verdict":
// {"valid", "documents": [{"documentId", "valid", "reason"}]}.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures/TestHttpsServer.h"
#include "tests/mockservice/MockService.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: mockservice --cert CHAIN.pem --key KEY.pem [--script FILE]"
                 " [--record FILE] [--stdin]\n");
    return 2;
}

bool readText(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return static_cast<bool>(in);
}

mock::Request toRequest(const qb::test::RecordedRequest& r) {
    mock::Request out;
    out.method = r.method;
    out.path = r.path;
    out.query = r.query.value_or("");
    for (const auto& [name, value] : r.headers) {
        std::string lower;
        for (char c : name)
            lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        out.headers.emplace(lower, value);
    }
    out.body = r.body;
    return out;
}

qb::test::ScriptedReply toReply(const mock::Reply& r) {
    qb::test::ScriptedReply out;
    out.status = r.status;
    out.contentType = r.contentType;
    out.body = r.body;
    out.delay = std::chrono::milliseconds(r.stallMs);
    out.dropConnection = r.drop;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string cert, key, script, record;
    bool watchStdin = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        if (arg == "--cert") {
            if (!value(cert))
                return usage();
        } else if (arg == "--key") {
            if (!value(key))
                return usage();
        } else if (arg == "--script") {
            if (!value(script))
                return usage();
        } else if (arg == "--record") {
            if (!value(record))
                return usage();
        } else if (arg == "--stdin") {
            watchStdin = true;
        } else {
            return usage();
        }
    }
    if (cert.empty() || key.empty())
        return usage();

    qb::test::ServerTls tls;
    if (!readText(cert, tls.certificateChainPem) || !readText(key, tls.privateKeyPem)) {
        std::fprintf(stderr, "mockservice: cannot read the certificate or the key\n");
        return 1;
    }
    mock::MockService service;
    std::string error;
    std::string scriptText = "{}";
    if (!script.empty() && !readText(script, scriptText)) {
        std::fprintf(stderr, "mockservice: cannot read %s\n", script.c_str());
        return 1;
    }
    if (!service.load(scriptText, error)) {
        std::fprintf(stderr, "mockservice: %s\n", error.c_str());
        return 1;
    }
    if (!record.empty() && !service.setRecordPath(record)) {
        std::fprintf(stderr, "mockservice: cannot write %s\n", record.c_str());
        return 1;
    }

    // Signals arrive through a descriptor, so no thread is interrupted in the
    // middle of a TLS call; a peer that goes away must not end the program.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    sigdelset(&signals, SIGPIPE);
    int sigFd = signalfd(-1, &signals, SFD_CLOEXEC);

    try {
        qb::test::TestHttpsServer server(tls);
        service.setBaseUrl(server.url(""));
        for (const char* path : {"/whitelist/whitelist.json", "/session", "/certificate",
                                 "/unsignedHashes", "/signedHashes", "/state"}) {
            server.setHandler(path, [&service](const qb::test::RecordedRequest& r) {
                return toReply(service.handle(toRequest(r)));
            });
        }
        std::printf("%d\n", server.port());
        std::fflush(stdout);

        std::vector<pollfd> fds = {{sigFd, POLLIN, 0}};
        if (watchStdin)
            fds.push_back({STDIN_FILENO, POLLIN, 0});
        while (poll(fds.data(), fds.size(), -1) < 0 && errno == EINTR) {
        }
        server.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mockservice: %s\n", e.what());
        return 1;
    }
    close(sigFd);
    return 0;
}
