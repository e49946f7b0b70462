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
//
//   kestrova-account-service [--https] [--model-upstream <base address>] [--sms-delivery sms|mock] [--log-requests]
//                            [--data]
// --model-upstream relays the hosted model paths to a model provider
// ("http://127.0.0.1:<port>/v1"); without it they answer a short scripted stream.
// --sms-delivery sets the challenges' delivery mode ("sms" by default).
// --data adds the fixture data service: a free plan of two small datasets on
// the product's dataset host name "data.kestrova.com", served on loopback.

#include <signal.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kestrova/test_support/account_service.hpp"
#include "kestrova/test_support/data_service.hpp"
#include "kestrova/test_support/scripted_upstream.hpp"

namespace {

std::mutex output_mutex;

void print_line(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  bool https = false;
  std::optional<std::string> model_upstream;
  std::string sms_delivery = "sms";
  bool log_requests = false;
  bool data = false;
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
    } else if (argument == "--data") {
      data = true;
    } else {
      std::cerr << "usage: kestrova-account-service [--https] [--model-upstream <base address>] \n"
                   "       [--sms-delivery sms|mock] [--log-requests] [--data]\n";
      return 2;
    }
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
  if (data) {
    using kestrova::test_support::FixtureDataService;
    FixtureDataService::Options data_options;
    data_options.dataset_host = "data.kestrova.com";
    data_service = std::make_unique<FixtureDataService>(service, data_options);
    data_service->set_free(
        {{"raw/market/calendar", {FixtureDataService::bytes("calendar", 4096)}},
         {"raw/market/bars_1d_equity",
          {FixtureDataService::bytes("bars-1", 65536), FixtureDataService::bytes("bars-2", 65536)}}});
    data_service->set_paid({{"raw/market/bars_1m_equity", {FixtureDataService::bytes("minute", 131072)}}});
    print_line("data-ca " + data_service->ca_file().string());
    print_line("data-connect-to " + data_service->connect_to());
  }

  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
