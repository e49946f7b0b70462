// kestrova-studio-server-probe FOLDER BUILD: the studio's page server on its
// own, for the window checks that frame its page (nothing in the desktop
// starts it yet). Loads the bundle of the build folder FOLDER under the name
// BUILD, starts a server on a page table holding only it, prints
// "url <base address>" and serves until its standard input ends, then stops.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <iostream>
#include <memory>
#include <string>

#include "studio/studio_server.hpp"

namespace studio = kestrova::desktop::studio;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: kestrova-studio-server-probe FOLDER BUILD\n";
    return 2;
  }
  auto bundle = studio::studio_server::load_page_bundle(argv[1]);
  if (!bundle) {
    std::cerr << bundle.error() << '\n';
    return 1;
  }
  auto pages = std::make_shared<studio::PageTable>();
  pages->insert(argv[2], *bundle);
  boost::asio::thread_pool pool(2);
  auto server = studio::studio_server::start(pool.get_executor(), pages);
  if (!server) {
    std::cerr << server.error() << '\n';
    return 1;
  }
  std::cout << "url " << server->url() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  boost::asio::co_spawn(pool, server->stop(), boost::asio::use_future).get();
  pool.join();
  return 0;
}
