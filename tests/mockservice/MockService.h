#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Json.h"

namespace mock {

struct Request {
    std::string method;
    std::string path;
    std::string query;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct Reply {
    int status = 200;
    std::string contentType = "application/json;charset=utf-8";
    std::string body;
    long stallMs = 0;   // wait this long before answering
    bool drop = false;  // close the connection without an answer
};

// The signing service's side of each exchange, played from a script. The
// usage comment in main.cpp describes the script and the record.
class MockService {
  public:
    MockService();
    ~MockService();

    // Loads the script; false with a reason when it cannot be used.
    bool load(const std::string& scriptJson, std::string& error);
    // Where the service says its endpoints are, e.g. "https://127.0.0.1:4431".
    void setBaseUrl(const std::string& url);
    // Appends one JSON line per request to this file.
    bool setRecordPath(const std::string& path);

    // Handles one request; thread-safe.
    Reply handle(const Request& request);

  private:
    struct Session;
    struct Record;

    Reply whitelist(const Request& request, Record& record);
    Reply sessionData(Session& s, const qb::JsonValue& body, Record& record);
    Reply certificate(Session& s, const qb::JsonValue& body, Record& record);
    Reply unsignedHashes(Session& s, Record& record);
    Reply signedHashes(Session& s, const qb::JsonValue& body, Record& record);
    Reply cancel(Session& s, Record& record);
    Reply state(Session& s, Record& record);
    void write(const Record& record);

    std::mutex mutex_;
    qb::JsonDocument script_;
    std::map<std::string, std::unique_ptr<Session>> sessions_;
    std::string baseUrl_;
    std::FILE* recordFile_ = nullptr;
    long sequence_ = 0;
    long whitelistCount_ = 0;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace mock
