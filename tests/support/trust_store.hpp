#pragma once
// A trust store laid out as Debian's, in a temporary directory: a bundle file and a
// hashed certificate directory, named through SSL_CERT_FILE and SSL_CERT_DIR for the
// object's lifetime (the previous values come back after). Not thread-safe: change it
// while no client is connecting.
//
//   test::TrustStore store;
//   store.set_bundle({&other_ca});   // the bundle file holds these CAs
//   store.link(up.ca());             // the hashed directory holds this one as well

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_ca.hpp"

namespace veldrune::test {

class TrustStore {
  public:
    TrustStore();  // an empty bundle and an empty directory
    ~TrustStore();
    TrustStore(const TrustStore&) = delete;
    TrustStore& operator=(const TrustStore&) = delete;

    // Rewrites the bundle file in place with these CAs.
    void set_bundle(const std::vector<const TestCa*>& cas);
    // Adds the CA to the directory under its subject hash, or removes it.
    void link(const TestCa& ca);
    void unlink(const TestCa& ca);
    // The CA alone in the bundle file or in the directory, or taken out of it.
    void trust(const TestCa& ca, bool in_directory, bool trusted);

  private:
    std::filesystem::path hashed_name(const TestCa& ca) const;

    std::filesystem::path root_, bundle_, dir_;
    std::optional<std::string> old_file_, old_dir_;
};

}  // namespace veldrune::test
