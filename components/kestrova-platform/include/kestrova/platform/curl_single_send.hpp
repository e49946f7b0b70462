#pragma once

// A request that libcurl sends once. When a reused connection ends (closed or
// reset) before the first byte of the answer, libcurl sends the same request
// again on a new connection on its own: it cannot tell a connection the
// server had closed while it lay idle from one on which the server read the
// request, did the work and never answered. No option turns off only that;
// forbidding reuse would cost every request a new connection. The
// pre-request callback runs each time a request is about to go out, the
// resend included, so a count there refuses the second sending: the transfer
// then ends with CURLE_ABORTED_BY_CALLBACK, as a connection lost before any
// answer, and nothing more is sent. Only for the files that use libcurl,
// which link it themselves.

#include <curl/curl.h>

namespace kestrova::platform {

struct SingleSend {
  unsigned sendings = 0;
  // The request went out once and libcurl was refused a second sending.
  bool refused() const { return sendings > 1; }
};

inline int curl_refuse_resend(void* user, char*, char*, int, int) {
  auto* once = static_cast<SingleSend*>(user);
  return ++once->sendings > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

// `once` counts from zero and must outlive the transfer of `easy`; set again
// after curl_easy_reset.
inline void send_once(CURL* easy, SingleSend* once) {
  once->sendings = 0;
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &curl_refuse_resend);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, once);
}

}  // namespace kestrova::platform
