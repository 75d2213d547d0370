/*
 * Checks the parser that turns two JSON texts, a radio's channels and its voice gateway, into
 * audio group assets. Small helpers build matching documents, and each case alters one side, then
 * checks the return value, the resulting list and the logged errors. Two kinds of failure are kept
 * apart: a channel that fails its checks is left out while the call still succeeds, whereas a
 * document that cannot be used fails the call and empties the list.
 */
#include "shared/discovery/TrelliswareParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/crypto/Digests.h"
#include "support/CapturingLogger.h"

namespace {

using ConfigurationObjects::TalkgroupAsset;

// Builds one gateway element with both directions enabled. The addresses go into the JSON
// unescaped, so they must hold no quotes or backslashes.
std::string endpoints(const char* ingressAddress, int ingressPort, const char* egressAddress, int egressPort) {
  return std::string(R"({"ingress":{"enabled":true,"address":")") + ingressAddress +
         R"(","port":)" + std::to_string(ingressPort) + R"(},"egress":{"enabled":true,"address":")" +
         egressAddress + R"(","port":)" + std::to_string(egressPort) + "}}";
}

const std::string kRadio =
    R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[{"name":"alpha","comsec_key":"K-SECRET-1"}]})";
// Ingress and egress agree in address and port, as the parser demands, so tests can use this
// wherever the gateway should pass.
const std::string kGateway = "[" + endpoints("10.0.0.1", 5000, "10.0.0.1", 5000) + "]";

std::string expectedId(const std::string& text) {
  return Crypto::md5Digest(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(TrelliswareParser, AValidChannelBecomesAnAudioGroup) {
  std::vector<TalkgroupAsset> assets;
  ASSERT_TRUE(TrelliswareParser::parseToAssets(&assets, kRadio.c_str(), kGateway.c_str()));
  ASSERT_EQ(assets.size(), 1u);
  // The id is the MD5 of name, key and the two addresses, joined by bars. The ports are no part of
  // it.
  const std::string id = expectedId("alpha|K-SECRET-1|10.0.0.1|10.0.0.1");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos);  // upper case
  EXPECT_EQ(assets[0].id, id);
  const ConfigurationObjects::Group& group = assets[0].group;
  EXPECT_EQ(group.id, id);
  EXPECT_EQ(group.type, ConfigurationObjects::Group::gtAudio);
  EXPECT_EQ(group.name, "alpha");
  EXPECT_EQ(group.source, "org.halvex.corsano.trellisware");
  EXPECT_EQ(group.rx.address, "10.0.0.1");
  EXPECT_EQ(group.rx.port, 5000);
  EXPECT_EQ(group.tx.address, "10.0.0.1");
  EXPECT_EQ(group.tx.port, 5000);
  EXPECT_EQ(group.txAudio.encoder, ConfigurationObjects::TxAudio::ctAmrNb5900);
  EXPECT_EQ(group.txAudio.framingMs, 20);

  // A radio interrogated again reports the same ids.
  std::vector<TalkgroupAsset> again;
  ASSERT_TRUE(TrelliswareParser::parseToAssets(&again, kRadio.c_str(), kGateway.c_str()));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].id, id);
}

TEST(TrelliswareParser, AnArrayRootStandsForItsFirstElement) {
  // The gateway is an array in either case; here the radio document is wrapped in one too.
  std::vector<TalkgroupAsset> assets;
  const std::string radio = "[" + kRadio + "]";
  ASSERT_TRUE(TrelliswareParser::parseToAssets(&assets, radio.c_str(), kGateway.c_str()));
  EXPECT_EQ(assets.size(), 1u);
}

TEST(TrelliswareParser, ChannelChecks) {
  const std::string threeChannels =
      R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[{"name":"a","comsec_key":"k"},{"name":"b","comsec_key":"k"},)"
      R"({"name":"c","comsec_key":"k"}]})";
  const std::string oneChannel = R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[{"name":"a","comsec_key":"k"}]})";
  struct Case {
    const char* name;
    std::string radio;
    std::string gateway;
    size_t assets;
    const char* line;
  };
  // Channels pair with gateway entries by position, so with three channels and two entries the
  // third has no endpoints and logs the error once. A channel without comsec_key is removed before
  // pairing: "x" takes no entry, and "a" still gets the only one.
  const Case cases[] = {
      {"three channels, two gateway entries", threeChannels,
       "[" + endpoints("10.0.0.1", 5000, "10.0.0.1", 5000) + "," + endpoints("10.0.0.2", 5002, "10.0.0.2", 5002) + "]",
       2, "internalParse top-level checks for ingress and egress failed"},
      {"ports differ", oneChannel, "[" + endpoints("10.0.0.1", 5000, "10.0.0.1", 5002) + "]", 0,
       "internalParse ingress and egress ports do not match"},
      {"addresses differ", oneChannel, "[" + endpoints("10.0.0.1", 5000, "10.0.0.2", 5000) + "]", 0,
       "internalParse ingress and egress addresses do not match"},
      {"empty name", R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[{"name":"","comsec_key":"k"}]})", kGateway, 0,
       "internalParse no channel name"},
      {"ingress disabled", oneChannel,
       R"([{"ingress":{"enabled":false,"address":"10.0.0.1","port":5000},)"
       R"("egress":{"enabled":true,"address":"10.0.0.1","port":5000}}])",
       0, "internalParse top-level checks for ingress and egress failed"},
      {"ingress without port abandons the entry", oneChannel,
       R"([{"ingress":{"enabled":true,"address":"10.0.0.1"},)"
       R"("egress":{"enabled":true,"address":"10.0.0.1","port":5000}}])",
       0, "internalParse top-level checks for ingress and egress failed"},
      {"a channel without comsec_key is dropped",
       R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[{"name":"x"},{"name":"a","comsec_key":"k"}]})", kGateway, 1,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingLogger logger;
    // Declared after the logger so that it is destroyed first and never outlives the object it
    // points to.
    ScopedLogger scoped(&logger);
    std::vector<TalkgroupAsset> assets;
    // True even when no asset results: a rejected channel is logged, not treated as a bad
    // document.
    EXPECT_TRUE(TrelliswareParser::parseToAssets(&assets, c.radio.c_str(), c.gateway.c_str()));
    EXPECT_EQ(assets.size(), c.assets);
    if (c.line != nullptr) {
      EXPECT_EQ(logger.count(ILogger::error, "TrelliswareParser", c.line), 1u);
    }
  }
}

TEST(TrelliswareParser, RefusedDocumentsEmptyTheListAndNeverLogTheKey) {
  // The only channel has no comsec_key, so it is dropped and none is left, which fails the whole
  // call.
  const std::string noChannelsKept = R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[{"name":"a"}]})";
  struct Case {
    const char* name;
    const char* radio;
    const char* gateway;
    const char* line;
  };
  const Case cases[] = {
      {"another codec", R"({"voice_codec":"G.711","voice_channels":[]})", "[]", "internalParse Unsupported voice codec"},
      {"no codec", R"({"voice_channels":[]})", "[]", "internalParse Unsupported voice codec"},
      {"no channels key", R"({"voice_codec":"GSM-AMR 5.9"})", kGateway.c_str(), nullptr},
      {"empty channels", R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[]})", kGateway.c_str(),
       "internalParse No channels or voice gateway elements found"},
      {"empty gateway", kRadio.c_str(), "[]", "internalParse No channels or voice gateway elements found"},
      {"gateway not an array", kRadio.c_str(), "{}", "internalParse No channels or voice gateway elements found"},
      {"no channel kept", noChannelsKept.c_str(), kGateway.c_str(), "internalParse No channels found"},
      {"radio not JSON", "{", kGateway.c_str(), nullptr},
      {"gateway not JSON", kRadio.c_str(), "[", nullptr},
      {"null texts", nullptr, nullptr, nullptr},
      {"empty array root", "[]", kGateway.c_str(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingLogger logger;
    ScopedLogger scoped(&logger);
    // Starts with one element, so the check for an empty list proves that the parser cleared it.
    std::vector<TalkgroupAsset> assets(1);
    EXPECT_FALSE(TrelliswareParser::parseToAssets(&assets, c.radio, c.gateway));
    EXPECT_TRUE(assets.empty());
    if (c.line != nullptr) {
      EXPECT_EQ(logger.count(ILogger::error, "TrelliswareParser", c.line), 1u);
    }
    // Each refusal logs this general line exactly once, whether or not a more specific one was
    // logged too.
    EXPECT_EQ(logger.count(ILogger::error, "TrelliswareParser", "internalParse some kind of exception"), 1u);
  }
  // The key never shows, whatever the outcome.
  CapturingLogger logger;
  ScopedLogger scoped(&logger);
  std::vector<TalkgroupAsset> assets;
  // The addresses differ, so the parser logs an error about a channel whose key it has already
  // read.
  const std::string mismatched = "[" + endpoints("10.0.0.1", 5000, "10.0.0.9", 5000) + "]";
  TrelliswareParser::parseToAssets(&assets, kRadio.c_str(), mismatched.c_str());
  for (const CapturingLogger::Line& line : logger.lines()) {
    EXPECT_EQ(line.message.find("K-SECRET-1"), std::string::npos) << line.message;
  }
}

}  // namespace
