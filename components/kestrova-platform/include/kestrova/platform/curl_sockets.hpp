#pragma once

// libcurl's connections on sockets that no child process inherits: libcurl makes its sockets
// without close-on-exec, and a child started meanwhile on another thread (the web view's
// processes, which the toolkit starts and which close nothing) would keep a connection of ours,
// its keep-alive one to the account service among them. The flag is set by the call that makes
// the socket. Only for the files that use libcurl, which link it themselves.

#include <curl/curl.h>
#include <sys/socket.h>

namespace kestrova::platform {

inline curl_socket_t curl_open_private_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Every connection `easy` opens from now on; set again after curl_easy_reset.
inline void open_private_sockets(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &curl_open_private_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, nullptr);
}

}  // namespace kestrova::platform
