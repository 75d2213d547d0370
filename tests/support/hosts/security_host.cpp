// Loads libhalvex.so with dlopen and runs the security, certificate-store and
// mission calls named on its command line, in order, printing
// "= <call> <result>" for each (a JSON result on one line).
//
//   halvex-security-host <library> <call>...
//
// Calls (arguments separated by ","; a file argument "-" is no file):
//   encrypt=PASSWORD,SIZE     encrypts SIZE patterned bytes, keeps the result
//   decrypt=PASSWORD          decrypts what encrypt kept: "<count> same|different"
//   create=PATH,PASSWORD  open=PATH,PASSWORD  close  describe
//   put-pem=ID,CERTFILE,KEYFILE,TAGS  put-p12=ID,P12FILE,P12PASSWORD,TAGS
//   sign=DATA,CERTFILE,KEYFILE      keeps the signature document
//   verify=DATA                     verifies the kept document over DATA
//   init=POLICYFILE  start  shutdown
//   mission=PHRASE,COUNT,HOST,NAME  mission-store=PHRASE,COUNT,HOST,NAME,PATH,PASSWORD,ID

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "HostLibrary.h"

namespace {

using HostLibrary::symbol;

// These three carry results from one call on the command line to the next, so the order of calls
// matters: decrypt needs an earlier encrypt, and verify an earlier sign. Without it they work on
// empty data.
std::vector<uint8_t> g_cipher;
std::vector<uint8_t> g_plain;
std::string g_signature;

// Line ends in the result become spaces, so a JSON text of several lines still makes one output
// line. The flush keeps results already printed if a later library call crashes the process.
void emit(const std::string& call, const std::string& result) {
  std::string line = "= " + call + " " + result;
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// A file that cannot be opened also reads as empty, the same as "-". Binary mode keeps every byte,
// which the P12 bundles need.
std::string readFile(const std::string& path) {
  if (path == "-") return "";
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A missing argument becomes an empty text, so a shortened call still reaches the library.
std::string arg(const std::vector<std::string>& args, size_t i) { return i < args.size() ? args[i] : ""; }

using TextFn = const char*();
using IntFn = int32_t();

// Runs one call; false for an unknown call or a missing export.
bool runCall(const std::string& name, const std::vector<std::string>& a) {
  if (name == "encrypt") {
    // The export is looked up before any state changes, so when it is missing the data kept by an
    // earlier encrypt stays as it was.
    auto* fn = symbol<int32_t(const uint8_t*, size_t, uint8_t*, const char*)>("halvexEncrypt");
    if (!fn) return false;
    g_plain.resize(std::stoul(arg(a, 1)));
    // A fixed pattern cut to one byte: index 0 gives 1, index 1 gives 14, and index 20 gives 261,
    // stored as 5. It repeats after 256 bytes and is the same on every run.
    for (size_t i = 0; i < g_plain.size(); ++i) g_plain[i] = static_cast<uint8_t>(i * 13 + 1);
    // The library is not told how large the output buffer is, so the room must be there
    // beforehand: 100 plain bytes get 132.
    g_cipher.assign(g_plain.size() + 32, 0);
    const int32_t n = fn(g_plain.data(), g_plain.size(), g_cipher.data(), arg(a, 0).c_str());
    // Keeps just the bytes reported as written. Zero or a negative result empties the buffer, so a
    // later decrypt cannot use the zero filling as cipher text.
    g_cipher.resize(n > 0 ? static_cast<size_t>(n) : 0);
    emit(name, std::to_string(n));
  } else if (name == "decrypt") {
    auto* fn = symbol<int32_t(const uint8_t*, size_t, uint8_t*, const char*)>("halvexDecrypt");
    if (!fn) return false;
    // decrypt is not told the output size either; the buffer is as long as the cipher text.
    std::vector<uint8_t> out(g_cipher.size());
    const int32_t n = fn(g_cipher.data(), g_cipher.size(), out.data(), arg(a, 0).c_str());
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    // The comparison covers length and content. After a failure out is empty, which counts as
    // "same" if the plain text was empty too, so the number must be read with the word.
    emit(name, std::to_string(n) + (out == g_plain ? " same" : " different"));
  } else if (name == "create" || name == "open") {
    auto* fn = symbol<int32_t(const char*, const char*)>(name == "create" ? "halvexCreateCertStore"
                                                                          : "halvexOpenCertStore");
    if (!fn) return false;
    emit(name, std::to_string(fn(arg(a, 0).c_str(), arg(a, 1).c_str())));
  } else if (name == "close") {
    auto* fn = symbol<IntFn>("halvexCloseCertStore");
    if (!fn) return false;
    emit(name, std::to_string(fn()));
  } else if (name == "describe") {
    auto* fn = symbol<TextFn>("halvexGetCertStoreDescriptor");
    if (!fn) return false;
    emit(name, fn());
  } else if (name == "put-pem") {
    auto* fn = symbol<int32_t(const char*, const char*, const char*, const char*)>("halvexSetCertStoreCertificatePem");
    if (!fn) return false;
    // The strings made here live until the whole statement ends, so the pointers stay valid during
    // the library call but not after it.
    emit(name, std::to_string(fn(arg(a, 0).c_str(), readFile(arg(a, 1)).c_str(), readFile(arg(a, 2)).c_str(),
                                 arg(a, 3).c_str())));
  } else if (name == "put-p12") {
    auto* fn = symbol<int32_t(const char*, const uint8_t*, size_t, const char*, const char*)>(
        "halvexSetCertStoreCertificateP12");
    if (!fn) return false;
    // A P12 bundle is binary and may hold zero bytes, so it is passed with its size and not as a C
    // string. One named copy keeps pointer and size in step.
    const std::string bundle = readFile(arg(a, 1));
    emit(name, std::to_string(fn(arg(a, 0).c_str(), reinterpret_cast<const uint8_t*>(bundle.data()), bundle.size(),
                                 arg(a, 2).c_str(), arg(a, 3).c_str())));
  } else if (name == "sign") {
    auto* fn = symbol<const char*(const uint8_t*, size_t, const char*)>("halvexGenerateSignature");
    if (!fn) return false;
    // The PEM texts are JSON-safe apart from their line ends.
    auto escaped = [](std::string text) {
      std::string out;
      for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
      return out;
    };
    // Raw line ends are not allowed inside a JSON string, so each becomes a backslash and an n. A
    // file given as "-" leaves its field empty.
    const std::string request = "{\"certificate\":\"" + escaped(readFile(arg(a, 1))) + "\",\"key\":\"" +
                                escaped(readFile(arg(a, 2))) + "\"}";
    const std::string data = arg(a, 0);
    // Copied into a std::string, so the kept document does not depend on how long the library
    // keeps its own buffer.
    g_signature = fn(reinterpret_cast<const uint8_t*>(data.data()), data.size(), request.c_str());
    emit(name, g_signature.empty() ? "empty" : "ok");
  } else if (name == "verify") {
    auto* fn = symbol<int32_t(const uint8_t*, size_t, const char*)>("halvexVerifySignature");
    if (!fn) return false;
    const std::string data = arg(a, 0);
    // The data comes from this call's own argument, so a test can verify the kept signature over
    // other data than was signed.
    emit(name, std::to_string(fn(reinterpret_cast<const uint8_t*>(data.data()), data.size(), g_signature.c_str())));
  } else if (name == "init") {
    auto* fn = symbol<int32_t(const char*, const char*, const char*)>("halvexInitialize");
    if (!fn) return false;
    emit(name, std::to_string(fn(readFile(arg(a, 0)).c_str(), "{}", "")));
  } else if (name == "start" || name == "shutdown") {
    auto* fn = symbol<IntFn>(name == "start" ? "halvexStart" : "halvexShutdown");
    if (!fn) return false;
    emit(name, std::to_string(fn()));
  } else if (name == "mission") {
    auto* fn = symbol<const char*(const char*, int32_t, const char*, const char*)>("halvexGenerateMission");
    if (!fn) return false;
    emit(name, fn(arg(a, 0).c_str(), std::stoi(arg(a, 1)), arg(a, 2).c_str(), arg(a, 3).c_str()));
  } else if (name == "mission-store") {
    auto* fn = symbol<const char*(const char*, int32_t, const char*, const char*, const char*, const char*,
                                  const char*)>("halvexGenerateMissionUsingCertStore");
    if (!fn) return false;
    emit(name, fn(arg(a, 0).c_str(), std::stoi(arg(a, 1)), arg(a, 2).c_str(), arg(a, 3).c_str(), arg(a, 4).c_str(),
                  arg(a, 5).c_str(), arg(a, 6).c_str()));
  } else {
    // An unknown name and a missing export look alike to main, which prints "unavailable" for
    // both.
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!HostLibrary::load(argc, argv)) {
    return 2;
  }
  // The first argument is the library path, so the calls start at index 2.
  for (int i = 2; i < argc; ++i) {
    const std::string call = argv[i];
    const size_t equals = call.find('=');
    // Splits at the first equals sign only: "encrypt=a=b,16" gives the name encrypt and leaves
    // "a=b,16" to be split. Without a sign, as in "close", the whole text is the name.
    const std::string name = call.substr(0, equals);
    const std::vector<std::string> args =
        equals == std::string::npos ? std::vector<std::string>() : HostLibrary::split(call.substr(equals + 1));
    // A call that cannot run still gets its line, and the calls after it go on.
    if (!runCall(name, args)) {
      emit(name, "unavailable");
    }
  }
  HostLibrary::unload();
  // The exit status tells only whether the library loaded; results of the calls must be read from
  // the output.
  return 0;
}
