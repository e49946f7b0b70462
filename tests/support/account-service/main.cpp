// The fixture account service as a program, for scripts/demo and for trying
// the desktop by hand: it serves on 127.0.0.1 (a port of its own choosing)
// until it gets SIGINT or SIGTERM, and prints one line per event on standard
// output:
//   address <base address>          once, first
//   ca <certificate file>           with --https: the authority to trust
//   短信验证码 <phone>：<code>      for each SMS code
//   微信扫码地址：<address>         for each scan; a GET of it marks the scan scanned
//   请求 <method> <path>（带凭据|无凭据） with --log-requests, for each request as it arrives
//   data-ca <certificate file>      with --data: the object host's authority (KESTROVA_DATA_CA_FILE)
//   data-connect-to <mapping>       with --data: KESTROVA_DATA_CONNECT_TO for the desktop
//   data-object-released            with --data-refuse-object-until-file, once the file is there
//   release-ca <certificate file>   with --releases: the release host's authority (KESTROVA_RELEASE_CA_FILE)
//   release-connect-to <mapping>    with --releases: KESTROVA_RELEASE_CONNECT_TO for the desktop
//   update-published <version> <address>  with --publish-update, once the release is served
//   release-list-released           with --hold-release-list-until-file, once the file is there
//
//   kestrova-account-service [--https] [--model-upstream <base address>] [--sms-delivery sms|mock] [--log-requests]
//                            [--data [--data-slow-objects <bytes>:<pause ms>] [--data-refuse-object-until-file <path>]]
//                            [--releases <folder> [--publish-update <version> <installer> <notes>
//                                                  [--update-refused-then-slow <bytes>:<pause ms>]]
//                             [--hold-release-list-until-file <path>] [--research-download-damaged-once <version>]]
// --releases adds the fixture release service: every "MirvResearch-<version>.zip"
// of <folder> is listed by "research/releases" as the release "v<version>" and
// served at its address below the build's release download base, on loopback
// under the build's own host names. The same host mapping carries the
// desktop's update endpoint on the build's service host
// ("/desktop/update/{target}/{arch}/{version}", 204 until a release is
// published). --publish-update publishes one desktop release on both
// channels: <installer> with its signature "<installer>.minisig" and the
// release notes <notes>. --update-refused-then-slow answers the published
// installer's first download with 503, and then serves it in pieces of
// <bytes> with a pause of <pause ms> after each, so that a retried download
// shows its progress.
// --hold-release-list-until-file holds the first answer of "research/releases"
// back (its head goes out, its body waits) until <path> exists.
// --research-download-damaged-once serves the first download of the research
// release <version> with bytes beyond the listed size, so that it fails its
// own check; later downloads get the package as listed.
// --model-upstream relays the hosted model paths to a model provider
// ("http://127.0.0.1:<port>/v1"); without it they answer a short scripted stream.
// --sms-delivery sets the challenges' delivery mode ("sms" by default).
// --data adds the fixture data service: a free plan of two small datasets (the
// real Parquet objects of tests/support/market-data) on the product's dataset
// host name "data.kestrova.com", served on loopback.
// --data-slow-objects serves every object in pieces of <bytes> with a pause of
// <pause ms> after each, so that a download takes a while.
// --data-refuse-object-until-file answers the last object of the free plan
// (the second of "raw/market/bars_1d_equity") with 503 until <path> exists;
// then it is served (slowly, with --data-slow-objects).

#include <signal.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kestrova/test_support/account_service.hpp"
#include "kestrova/base/base64.hpp"
#include "kestrova/base/hash.hpp"
#include "kestrova/base/url.hpp"
#include "kestrova/test_support/data_service.hpp"
#include "kestrova/test_support/release_service.hpp"
#include "studio/release_settings.hpp"
#include "update/release_config.hpp"
#include "kestrova/test_support/market_objects.hpp"
#include "kestrova/test_support/scripted_upstream.hpp"

namespace {

std::mutex output_mutex;

void print_line(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::cout << line << std::endl;
}

// "<bytes>:<pause ms>", both positive whole numbers.
std::optional<kestrova::test_support::ObjectFault> slow_fault(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto number = [](std::string_view part) -> std::optional<std::size_t> {
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (error != std::errc() || end != part.data() + part.size() || value == 0) return std::nullopt;
    return value;
  };
  const auto bytes = number(text.substr(0, colon));
  const auto pause = number(text.substr(colon + 1));
  if (!bytes || !pause) return std::nullopt;
  return kestrova::test_support::ObjectFault::of(kestrova::test_support::ObjectFault::Kind::slow, *bytes,
                                                 std::chrono::milliseconds(*pause));
}

}  // namespace

int main(int argc, char** argv) {
  bool https = false;
  std::optional<std::string> model_upstream;
  std::string sms_delivery = "sms";
  bool log_requests = false;
  bool data = false;
  std::optional<std::filesystem::path> releases;
  std::optional<kestrova::test_support::ObjectFault> slow;
  std::optional<std::filesystem::path> release_file;
  std::optional<std::filesystem::path> list_file;
  std::optional<std::string> damaged_once;
  struct Publication {
    std::string version;
    std::filesystem::path installer;
    std::string notes;
  };
  std::optional<Publication> publication;
  std::optional<kestrova::test_support::ObjectFault> update_slow;
  bool usage = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--https") {
      https = true;
    } else if (argument == "--model-upstream" && i + 1 < argc) {
      model_upstream = argv[++i];
    } else if (argument == "--sms-delivery" && i + 1 < argc) {
      sms_delivery = argv[++i];
    } else if (argument == "--log-requests") {
      log_requests = true;
    } else if (argument == "--releases" && i + 1 < argc && argv[i + 1][0] != '\0') {
      releases = argv[++i];
    } else if (argument == "--publish-update" && i + 3 < argc) {
      publication = Publication{argv[i + 1], argv[i + 2], argv[i + 3]};
      i += 3;
    } else if (argument == "--update-refused-then-slow" && i + 1 < argc && (update_slow = slow_fault(argv[i + 1]))) {
      ++i;
    } else if (argument == "--hold-release-list-until-file" && i + 1 < argc && argv[i + 1][0] != '\0') {
      list_file = argv[++i];
    } else if (argument == "--research-download-damaged-once" && i + 1 < argc && argv[i + 1][0] != '\0') {
      damaged_once = argv[++i];
    } else if (argument == "--data") {
      data = true;
    } else if (argument == "--data-slow-objects" && i + 1 < argc && (slow = slow_fault(argv[i + 1]))) {
      ++i;
    } else if (argument == "--data-refuse-object-until-file" && i + 1 < argc && argv[i + 1][0] != '\0') {
      release_file = argv[++i];
    } else {
      usage = true;
    }
  }
  if (usage || ((slow || release_file) && !data) || ((publication || list_file || damaged_once) && !releases) ||
      (update_slow && !publication)) {
    std::cerr << "usage: kestrova-account-service [--https] [--model-upstream <base address>] \n"
                 "       [--sms-delivery sms|mock] [--log-requests]\n"
                 "       [--data [--data-slow-objects <bytes>:<pause ms>] [--data-refuse-object-until-file <path>]]\n"
                 "       [--releases <folder> [--publish-update <version> <installer> <notes>\n"
                 "                             [--update-refused-then-slow <bytes>:<pause ms>]]\n"
                 "        [--hold-release-list-until-file <path>] [--research-download-damaged-once <version>]]\n";
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server's thread starts

  std::unique_ptr<kestrova::test_support::TestCertificate> certificate;
  if (https) certificate = std::make_unique<kestrova::test_support::TestCertificate>("IP:127.0.0.1,DNS:localhost");
  kestrova::test_support::FixtureAccountService::Options options;
  options.certificate = certificate.get();
  options.model_upstream = model_upstream;
  options.announce = print_line;
  options.sms_delivery = sms_delivery;
  if (log_requests) {
    options.observe = [](const kestrova::test_support::AccountServiceRequest& request) {
      print_line("请求 " + request.method + " " + request.path + (request.bearer() ? "（带凭据）" : "（无凭据）"));
    };
  }
  kestrova::test_support::FixtureAccountService service(options);
  print_line("address " + service.base_url());
  if (certificate) print_line("ca " + certificate->certificate().string());
  std::unique_ptr<kestrova::test_support::FixtureDataService> data_service;
  std::jthread release_watch;  // ends before the data service goes
  if (data) {
    using kestrova::test_support::FixtureDataService;
    FixtureDataService::Options data_options;
    data_options.dataset_host = "data.kestrova.com";
    data_service = std::make_unique<FixtureDataService>(service, data_options);
    const std::vector<kestrova::test_support::FixtureDataset> free = kestrova::test_support::market_objects::free_datasets();
    const std::vector<kestrova::test_support::FixtureDataset> paid = kestrova::test_support::market_objects::paid_datasets();
    data_service->set_free(free);
    data_service->set_paid(paid);
    if (slow) {
      for (const auto& datasets : {free, paid}) {
        for (const auto& dataset : datasets) {
          for (const auto& bytes : dataset.objects) data_service->set_standing_fault(FixtureDataService::digest(bytes), slow);
        }
      }
    }
    if (release_file) {
      const std::string refused = FixtureDataService::digest(free.back().objects.back());
      data_service->set_standing_fault(refused, kestrova::test_support::ObjectFault::refuse(503));
      release_watch = std::jthread([&data_service, refused, slow, path = *release_file](std::stop_token stop) {
        while (!stop.stop_requested()) {
          std::error_code ignored;
          if (std::filesystem::exists(path, ignored)) {
            data_service->set_standing_fault(refused, slow);
            print_line("data-object-released");
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
    }
    print_line("data-ca " + data_service->ca_file().string());
    print_line("data-connect-to " + data_service->connect_to());
  }

  std::unique_ptr<kestrova::test_support::FixtureReleaseService> release_service;
  std::jthread list_watch;  // ends before the release service goes
  if (releases) {
    namespace settings = kestrova::desktop::studio::release_settings;
    const std::string base(settings::kDownloadBase);
    const auto parsed = kestrova::base::parse_url(base);
    if (!parsed || !parsed->host) {
      std::cerr << "the release download base is not an address\n";
      return 2;
    }
    release_service = std::make_unique<kestrova::test_support::FixtureReleaseService>(
        service, *parsed->host, std::vector<std::string>(settings::kRedirectHosts.begin(), settings::kRedirectHosts.end()),
        std::string(kestrova::desktop::update::release_config::service_host()));
    nlohmann::json list = nlohmann::json::array();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(*releases, error)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || !name.starts_with("MirvResearch-") || !name.ends_with(".zip")) continue;
      const std::string version = name.substr(13, name.size() - 13 - 4);
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const std::string url = base + "v" + version + "/" + name;
      release_service->put_asset(url, bytes);
      if (damaged_once == version) {
        using Fault = kestrova::test_support::ReleaseAssetFault;
        release_service->fault_asset(url, {Fault{Fault::Kind::longer, 0, 0, 16, {}}});
      }
      list.push_back({{"tag_name", "v" + version},
                      {"draft", false},
                      {"prerelease", version.find('-') != std::string::npos},
                      {"body", "研究发布 " + version},
                      {"assets", nlohmann::json::array({{{"name", name},
                                                         {"size", bytes.size()},
                                                         {"digest", "sha256:" + kestrova::base::sha256_hex(bytes)},
                                                         {"browser_download_url", url}}})}});
    }
    release_service->set_list(std::move(list));
    if (list_file) {
      release_service->hold_list();
      list_watch = std::jthread([&release_service, path = *list_file](std::stop_token stop) {
        while (!stop.stop_requested()) {
          std::error_code ignored;
          if (std::filesystem::exists(path, ignored)) {
            release_service->release_list();
            print_line("release-list-released");
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
    }
    if (publication) {
      const auto read = [](const std::filesystem::path& path) -> std::optional<std::string> {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      };
      const auto installer = read(publication->installer);
      auto signature_path = publication->installer;
      signature_path += ".minisig";
      const auto signature = read(signature_path);
      if (!installer || !signature) {
        std::cerr << "the installer or its .minisig cannot be read\n";
        return 2;
      }
      const std::string url = release_service->publish_update(
          publication->version, *installer, kestrova::base::base64_encode(*signature), publication->notes);
      if (update_slow) {
        using Fault = kestrova::test_support::ReleaseAssetFault;
        release_service->fault_asset(url, {Fault{Fault::Kind::status, 503, 0, 0, {}},
                                           Fault{Fault::Kind::slow, 0, 0, update_slow->bytes, update_slow->pause}});
      }
      print_line("update-published " + publication->version + " " + url);
    }
    print_line("release-ca " + release_service->ca_file().string());
    print_line("release-connect-to " + release_service->connect_to());
  }

  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
