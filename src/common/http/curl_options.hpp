#pragma once

// Private to the HTTP clients of this library.
#include <curl/curl.h>

#include <mutex>
#include <string>

namespace trevask::http {

// Initialises libcurl once per process, before the first handle.
inline void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// The options every call out shares: http and https only, redirects never followed (a cluster
// token must reach no host but the configured one), TCP keep-alive probes, no signals, and the
// configured trust of TLS certificates.
inline void SetOutboundRules(CURL* easy, const std::string& url, bool verify_tls,
                             const std::string& ca_file) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    if (!verify_tls) {
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!ca_file.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
    }
}

}  // namespace trevask::http
