// A minisign key pair made with the real minisign tool in a temporary directory, for
// signing test releases.
#pragma once

#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace quorvane::testing {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class MinisignKeys {
 public:
  MinisignKeys() {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("quorvane-minisign-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    ok_ = run("minisign -G -W -p '" + pub().string() + "' -s '" + sec().string() + "'");
  }
  ~MinisignKeys() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }
  std::filesystem::path pub() const { return dir_ / "key.pub"; }
  std::filesystem::path sec() const { return dir_ / "key.sec"; }
  const std::filesystem::path& dir() const { return dir_; }

  // The updater setting: Base64 of the public-key file's text.
  std::string setting() const {
    const std::string text = read_text(pub());
    std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
  }

  // Signs the bytes and returns the .minisig text; legacy = Ed25519 over the file itself.
  std::string sign(const std::string& data, bool legacy = false) const {
    const auto file = dir_ / "package";
    write_text(file, data);
    const auto sig = dir_ / "package.minisig";
    std::filesystem::remove(sig);
    run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + sec().string() + "' -m '" + file.string() +
        "' -x '" + sig.string() + "' -t 'timestamp:1 file:quorvane'");
    return read_text(sig);
  }

 private:
  static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
  std::filesystem::path dir_;
  bool ok_ = false;
};

}  // namespace quorvane::testing
