#pragma once

// A package index of ours over HTTPS on 127.0.0.1 port 0, for tests of the
// children that fetch packages: a simple Python index and an npm registry,
// each holding one small package, kPackage at kVersion. Its certificate, for
// 127.0.0.1 and localhost, is signed by a test authority made for it, which
// nothing trusts unless told to. Every request's target is logged.
//   GET /simple/<kPackage>/                      the Python index page: one
//                                                wheel, its metadata served
//                                                beside it
//   GET /files/<wheel>.metadata                  the wheel's metadata
//   GET /<kPackage>                              the npm package document
// Anything else answers 404.
//
// Beside it, a trap: a listener on 127.0.0.1 port 0 that takes connections,
// counts them and closes them at once, for an address (say, a proxy) that a
// child must never reach.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::test_support {

class FixturePackageIndex {
 public:
  static constexpr std::string_view kPackage = "kestrova-tiny";
  static constexpr std::string_view kVersion = "1.0.0";

  FixturePackageIndex();
  ~FixturePackageIndex();
  FixturePackageIndex(const FixturePackageIndex&) = delete;
  FixturePackageIndex& operator=(const FixturePackageIndex&) = delete;

  // "https://127.0.0.1:<port>", without a final "/".
  std::string url() const;
  // The test authority's certificate (PEM).
  std::filesystem::path ca_file() const;
  std::vector<std::string> targets() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class ConnectionTrap {
 public:
  ConnectionTrap();
  ~ConnectionTrap();
  ConnectionTrap(const ConnectionTrap&) = delete;
  ConnectionTrap& operator=(const ConnectionTrap&) = delete;

  // "http://127.0.0.1:<port>".
  std::string url() const;
  std::size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::test_support
