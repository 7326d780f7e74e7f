#include "platform/Curl.h"

#include <mutex>

namespace qb {

void initCurl() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw CurlError("curl_global_init failed");
        }
    });
}

CurlEasy::CurlEasy() {
    initCurl();
    handle_.reset(curl_easy_init());
    if (!handle_)
        throw CurlError("curl_easy_init failed");
}

void CurlEasy::addHeader(const std::string& line) {
    curl_slist* grown = curl_slist_append(headers_.get(), line.c_str());
    if (!grown)
        throw CurlError("curl_slist_append failed");
    headers_.release();
    headers_.reset(grown);
}

void CurlEasy::applyHeaders() {
    set(CURLOPT_HTTPHEADER, headers_.get());
}

long CurlEasy::responseCode() const {
    long code = 0;
    if (curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &code) != CURLE_OK)
        return 0;
    return code;
}

CurlUrlPtr makeCurlUrl() {
    return CurlUrlPtr(curl_url());
}

bool setUrlPart(CURLU* url, CURLUPart part, const std::string& value) {
    return curl_url_set(url, part, value.c_str(), 0) == CURLUE_OK;
}

std::optional<std::string> getUrlPart(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text)
        return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

}  // namespace qb
