// halvex-relay-double: the test relay server as a program, for tests that run
// engine host processes beside it. Commands are JSON lines on standard input,
// events JSON lines on standard output. On start it prints one "ready" event
// with the test PKI it made (root, intermediate, a client identity).
//
// Commands ("cmd"):
//   listen        identity (a RelayDouble::IdentityKind name), family (4|6),
//                 port, tls ("1.2", "1.3" or "any"), closeAfterHandshake,
//                 neverHandshake, records ("asWritten"|"oneByteEach")
//   stopListener, startListener   listener
//   policy        op, action (answer, noAnswer, refuse, okTokenZero,
//                 corruptSig, omitClientTs, futureClientTs), result, delayMs
//   echoToSender  enabled
//   inject        connection, op, id, json | payloadHex, versionByte,
//                 declaredLength; or rawHex for bytes as they are
//   peerAuth      connection, material
//   close         connection
//   connection    connection: prints its record
//   offerUdp      connection, cryptoType, bytesInIvField, sessionId,
//                 keepaliveIntervalSecs, lastCtr, address: the UDP end's port
//   udpFault      connection, fault (none, silent, wrongSession, version2,
//                 garbage, tooShort, replay, gap1000)
//   disableUdp    connection (op 18 to the link)
//   quit
// Every command is answered by an "ok" or "error" event carrying its "cmd".
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "support/relay/RelayDouble.h"
#include "support/relay/RelayIdentities.h"

namespace {

// Held across the write and flush in print, which is both the reply path of main and the sink
// given to the server, so lines come out whole whichever thread prints them.
std::mutex g_outputLock;

// dump without an indent gives one line and escapes line ends inside strings, so a reader can
// split the output at each newline.
void print(const nlohmann::json& event) {
  std::lock_guard<std::mutex> lock(g_outputLock);
  std::fputs((event.dump() + "\n").c_str(), stdout);
  // A pipe is fully buffered by default; without the flush a test waiting for a reply would hang
  // while the line sat in this process.
  std::fflush(stdout);
}

// Takes two digits per byte, so "01ff" gives 1 and 255, and drops a last odd digit. std::stoul
// throws when a pair does not start with a number, which main turns into an error event.
std::vector<uint8_t> unhex(const std::string& text) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Matches the exact, case-sensitive name. An unknown one returns false and leaves action as it
// was, so the caller must check the result before using it.
bool actionFromName(const std::string& name, RelayDouble::OpPolicy::Action& action) {
  using P = RelayDouble::OpPolicy;
  static const std::pair<const char*, P::Action> names[] = {
      {"answer", P::answer},           {"noAnswer", P::noAnswer},         {"refuse", P::refuse},
      {"okTokenZero", P::okTokenZero}, {"corruptSig", P::corruptSig},     {"omitClientTs", P::omitClientTs},
      {"futureClientTs", P::futureClientTs}};
  for (const auto& entry : names) {
    if (name == entry.first) {
      action = entry.second;
      return true;
    }
  }
  return false;
}

nlohmann::json describe(const RelayDouble::ConnectionInfo& info) {
  // Starting from an explicit array keeps a connection without frames as [] and not null. The
  // frames stay in the order the record holds them.
  nlohmann::json frames = nlohmann::json::array();
  for (const auto& frame : info.frames) {
    frames.push_back({{"op", frame.op}, {"id", frame.transactionId}, {"length", frame.length}, {"json", frame.json}});
  }
  return {{"connection", info.id},
          {"listener", info.listenerId},
          {"open", info.open},
          {"tlsVersion", info.tlsVersion},
          {"frames", frames},
          {"streamFrames", info.streamFrames},
          {"unknownTokenFrames", info.unknownTokenFrames},
          {"peerAuthVerified", info.peerAuthVerified},
          {"peerAuthFailed", info.peerAuthFailed},
          {"protocolError", info.protocolError},
          {"udpPort", info.udpPort},
          {"udpSessionId", info.udpSessionId},
          {"udpActive", info.udpActive},
          {"udpKeepAlives", info.udpKeepAlives},
          {"udpDecryptFailures", info.udpDecryptFailures},
          {"udpReplayFailures", info.udpReplayFailures},
          {"udpSessionFailures", info.udpSessionFailures},
          {"udpMalformed", info.udpMalformed}};
}

// Works like actionFromName: false leaves fault untouched. "none" is an ordinary entry, so a test
// names it to set a connection back to no fault.
bool udpFaultFromName(const std::string& name, RelayDouble::UdpFault& fault) {
  using F = RelayDouble::UdpFault;
  static const std::pair<const char*, F> names[] = {
      {"none", F::none},         {"silent", F::silent},   {"wrongSession", F::wrongSession}, {"version2", F::version2},
      {"garbage", F::garbage},   {"tooShort", F::tooShort}, {"replay", F::replay},           {"gap1000", F::gap1000}};
  for (const auto& entry : names) {
    if (name == entry.first) {
      fault = entry.second;
      return true;
    }
  }
  return false;
}

// Runs one command; false ends the program.
bool run(RelayDouble::Server& server, RelayDouble::RelayIdentities& identities, const nlohmann::json& command,
         nlohmann::json& reply) {
  // A missing "cmd" becomes an empty name, matches no branch and ends at "unknown command".
  // Throughout run, value() supplies a default for an optional field, while at() throws for a
  // required one.
  const std::string cmd = command.value("cmd", "");
  // Only the loop ends here; main still prints the "ok" reply before it leaves.
  if (cmd == "quit") {
    return false;
  }
  if (cmd == "listen") {
    RelayDouble::IdentityKind kind = RelayDouble::IdentityKind::caIssued;
    if (!RelayDouble::identityKindFromName(command.value("identity", "caIssued"), kind)) {
      throw std::runtime_error("unknown identity");
    }
    RelayDouble::ListenerOptions options;
    const RelayDouble::ServerIdentity& identity = identities.server(kind);
    options.chainPem = identity.chainPem;
    options.keyPem = identity.keyPem;
    options.family = command.value("family", 4);
    options.port = command.value("port", 0);
    const std::string tls = command.value("tls", "any");
    // "1.2" lowers only the upper bound and "1.3" raises only the lower one. Any other text, "any"
    // included, keeps both defaults of ListenerOptions.
    if (tls == "1.2") {
      options.maxVersion = TLS1_2_VERSION;
    } else if (tls == "1.3") {
      options.minVersion = TLS1_3_VERSION;
    }
    options.closeAfterHandshake = command.value("closeAfterHandshake", false);
    options.neverHandshake = command.value("neverHandshake", false);
    // Only the exact text "oneByteEach" changes the record writing; a misspelt value falls back to
    // asWritten without an error.
    options.records = command.value("records", "asWritten") == "oneByteEach" ? RelayDouble::Records::oneByteEach
                                                                             : RelayDouble::Records::asWritten;
    // Zero means the listener could not be opened, so it never names a listener in a reply.
    const int id = server.listen(options);
    if (id == 0) {
      throw std::runtime_error("cannot listen");
    }
    // Added to the "ok" object main has already prepared. The port is asked from the server
    // because the command may have left it at 0.
    reply["listener"] = id;
    reply["port"] = server.port(id);
  } else if (cmd == "stopListener") {
    server.stopListener(command.at("listener").get<int>());
  } else if (cmd == "startListener") {
    if (!server.startListener(command.at("listener").get<int>())) {
      throw std::runtime_error("cannot listen");
    }
  } else if (cmd == "policy") {
    // Built afresh for each command, so a field left out returns to its default and does not keep
    // what an earlier policy for the same op set.
    RelayDouble::OpPolicy policy;
    if (!actionFromName(command.value("action", "answer"), policy.action)) {
      throw std::runtime_error("unknown action");
    }
    // The fallback is the new policy's own value, which leaves OpPolicy as the one place that
    // defines the default result.
    policy.result = command.value("result", policy.result);
    policy.delayMs = command.value("delayMs", 0);
    server.setPolicy(command.at("op").get<uint16_t>(), policy);
  } else if (cmd == "echoToSender") {
    server.setEchoToSender(command.value("enabled", true));
  } else if (cmd == "inject") {
    const int connection = command.at("connection").get<int>();
    std::vector<uint8_t> bytes;
    // rawHex bypasses buildFrame, so op, id, versionByte and declaredLength are ignored and the
    // bytes reach inject as given.
    if (command.contains("rawHex")) {
      bytes = unhex(command.at("rawHex").get<std::string>());
    } else {
      std::vector<uint8_t> payload;
      // "json" wins over "payloadHex" when both are present. It is sent in compact form, so {"a":
      // 1} becomes the 7 bytes {"a":1}; with neither field the payload is empty.
      if (command.contains("json")) {
        const std::string text = command.at("json").dump();
        payload.assign(text.begin(), text.end());
      } else {
        payload = unhex(command.value("payloadHex", ""));
      }
      // op is required here, while id falls back to 0. versionByte and declaredLength exist so
      // that a test can build a frame whose header does not fit its payload.
      bytes = RelayDouble::buildFrame(command.at("op").get<uint16_t>(), command.value("id", 0u), payload,
                                      command.value("versionByte", static_cast<uint8_t>(1)),
                                      command.value("declaredLength", -1));
    }
    if (!server.inject(connection, bytes)) {
      throw std::runtime_error("no such connection");
    }
  } else if (cmd == "peerAuth") {
    if (!server.requestPeerAuth(command.at("connection").get<int>(), command.value("material", ""))) {
      throw std::runtime_error("no such connection");
    }
  } else if (cmd == "close") {
    server.closeConnection(command.at("connection").get<int>());
  } else if (cmd == "offerUdp") {
    RelayDouble::UdpOffer offer;
    offer.cryptoType = command.value("cryptoType", 1);
    offer.bytesInIvField = command.value("bytesInIvField", static_cast<uint16_t>(0));
    // value() returns the type of its fallback, so the cast matters: a plain 0 would read the
    // session id as an int and lose the upper half of a 64-bit one.
    offer.sessionId = command.value("sessionId", static_cast<uint64_t>(0));
    offer.keepaliveIntervalSecs = command.value("keepaliveIntervalSecs", static_cast<uint16_t>(15));
    offer.lastCtr = command.value("lastCtr", 0u);
    offer.address = command.value("address", "");
    const int port = server.offerUdp(command.at("connection").get<int>(), offer);
    // One result covers both causes, an unknown connection and a failed socket, hence the wording
    // of the message.
    if (port == 0) {
      throw std::runtime_error("no such connection or no UDP socket");
    }
    reply["port"] = port;
  } else if (cmd == "udpFault") {
    RelayDouble::UdpFault fault = RelayDouble::UdpFault::none;
    if (!udpFaultFromName(command.value("fault", "none"), fault)) {
      throw std::runtime_error("unknown fault");
    }
    server.setUdpFault(command.at("connection").get<int>(), fault);
  } else if (cmd == "disableUdp") {
    if (!server.disableUdp(command.at("connection").get<int>())) {
      throw std::runtime_error("no such connection");
    }
  } else if (cmd == "connection") {
    // at() requires the connection number; the whole record goes under one key, apart from the
    // event's own fields.
    reply["record"] = describe(server.connection(command.at("connection").get<int>()));
  } else {
    throw std::runtime_error("unknown command");
  }
  return true;
}

}  // namespace

// The identities are declared before the server, so they are destroyed after it.
int main() {
  RelayDouble::RelayIdentities identities;
  RelayDouble::Server server;
  // Set before "ready" is printed, so that no event of a command sent in answer to it can miss the
  // output. The server may print events while a command runs, so a reader should tell them from
  // replies by the "event" field.
  server.setEventSink(print);
  print({{"event", "ready"},
         {"rootCa", identities.rootPem()},
         {"intermediateCa", identities.intermediatePem()},
         {"clientCertificate", identities.clientCertificatePem()},
         {"clientKey", identities.clientKeyPem()}});
  std::string line;
  // End of input stops the program just as "quit" does, so it does not outlive a parent that
  // closes the pipe.
  while (std::getline(std::cin, line)) {
    // Blank lines get no reply, so a test must not count one for them.
    if (line.empty()) {
      continue;
    }
    nlohmann::json reply;
    bool more = true;
    try {
      // Parsing sits inside the try with run, so bad JSON, a missing field, a wrong type or a
      // failed command each become one error event and the loop goes on.
      const nlohmann::json command = nlohmann::json::parse(line);
      reply = {{"event", "ok"}, {"cmd", command.value("cmd", "")}};
      more = run(server, identities, command, reply);
    } catch (const std::exception& e) {
      // Replaces the whole reply, so fields run had already added are dropped. The input line is
      // echoed because one that did not parse has no "cmd" to give.
      reply = {{"event", "error"}, {"message", e.what()}, {"line", line}};
    }
    print(reply);
    if (!more) {
      break;
    }
  }
  return 0;
}
