// Each third-party library is found, linked and callable.
#include <alsa/asoundlib.h>
#include <codec2/codec2.h>
#include <gsm/gsm.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <opencore-amrnb/interf_enc.h>
#include <opus/opus.h>
#include <samplerate.h>
#include <speex/speex.h>
#include <speex/speex_preprocess.h>
#include <sqlite3.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "shared/deps/Bcg729.h"
#include "shared/deps/PicoHttpParser.h"
#include "shared/deps/WebRtcAgc.h"
#include "shared/deps/WebRtcVad.h"

namespace {

// A digest with a known answer shows that the linked library computes, not merely that its symbols
// resolve.
TEST(Dependencies, OpenSslDigestsAndRandom) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // An assertion, because the checks below read the digest and length that only a successful call
  // fills in.
  ASSERT_EQ(EVP_Digest("abc", 3, digest, &length, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(length, 32u);
  EXPECT_EQ(digest[0], 0xBA);  // SHA-256("abc") starts BA7816BF
  unsigned char random[16];
  EXPECT_EQ(RAND_bytes(random, sizeof(random)), 1);
}

TEST(Dependencies, SqliteInMemory) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // Both statements run in order and execution stops at the first error, so one SQLITE_OK covers
  // the table and the insert.
  EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE t(k TEXT); INSERT INTO t VALUES('v');", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

TEST(Dependencies, NlohmannJsonSortsKeys) {
  // The default object type is an ordered map, so the input order b, a is lost and the dump comes
  // out as a, b.
  const auto doc = nlohmann::json::parse(R"({"b":1,"a":2})");
  EXPECT_EQ(doc.dump(), R"({"a":2,"b":1})");
}

TEST(Dependencies, OpusEncoderCreates) {
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &error);
  ASSERT_EQ(error, OPUS_OK);
  // Opus accepts only certain frame lengths: 320 samples at 16000 Hz mono are 20 ms, one of them.
  std::vector<opus_int16> pcm(320, 0);
  unsigned char packet[256];
  // The result is the packet's size in bytes; errors are negative, so a positive value proves that
  // a frame was encoded.
  EXPECT_GT(opus_encode(encoder, pcm.data(), 320, packet, sizeof(packet)), 0);
  opus_encoder_destroy(encoder);
}

TEST(Dependencies, SpeexAndSpeexDsp) {
  void* encoder = speex_encoder_init(&speex_nb_mode);
  ASSERT_NE(encoder, nullptr);
  speex_encoder_destroy(encoder);
  SpeexPreprocessState* preprocess = speex_preprocess_state_init(160, 8000);
  ASSERT_NE(preprocess, nullptr);
  speex_preprocess_state_destroy(preprocess);
}

TEST(Dependencies, AmrNbGsmG729Codec2) {
  void* amr = Encoder_Interface_init(0);
  ASSERT_NE(amr, nullptr);
  Encoder_Interface_exit(amr);

  gsm handle = gsm_create();
  ASSERT_NE(handle, nullptr);
  gsm_destroy(handle);

  bcg729EncoderChannelContextStruct* g729 = initBcg729EncoderChannel(0);
  ASSERT_NE(g729, nullptr);
  closeBcg729EncoderChannel(g729);

  struct CODEC2* codec2 = codec2_create(CODEC2_MODE_3200);
  ASSERT_NE(codec2, nullptr);
  // 160 samples at the codec's 8000 Hz are one 20 ms frame.
  EXPECT_EQ(codec2_samples_per_frame(codec2), 160);
  codec2_destroy(codec2);
}

TEST(Dependencies, SampleRateConverts) {
  std::vector<float> in(160, 0.0f), out(320, 0.0f);
  SRC_DATA data{};
  data.data_in = in.data();
  data.input_frames = 160;
  data.data_out = out.data();
  // Room for the whole result: 160 input frames at a ratio of 2.0 give at most 320.
  data.output_frames = 320;
  data.src_ratio = 2.0;
  EXPECT_EQ(src_simple(&data, SRC_SINC_FASTEST, 1), 0);
}

TEST(Dependencies, WebRtcVadThroughOwnDeclarations) {
  VadInst* vad = WebRtcVad_Create();
  ASSERT_NE(vad, nullptr);
  ASSERT_EQ(WebRtcVad_Init(vad), 0);
  EXPECT_EQ(WebRtcVad_set_mode(vad, 3), 0);
  // Modes run from 0 to 3, so 4 is the first value refused.
  EXPECT_EQ(WebRtcVad_set_mode(vad, 4), -1);
  std::vector<int16_t> silence(320, 0);
  // 320 samples at 16000 Hz are 20 ms, a valid frame; 0 means no speech, while an error would be
  // -1.
  EXPECT_EQ(WebRtcVad_Process(vad, 16000, silence.data(), silence.size()), 0);
  // 100 samples are 6.25 ms, and only frames of 10, 20 or 30 ms are taken.
  EXPECT_EQ(WebRtcVad_Process(vad, 16000, silence.data(), 100), -1);
  EXPECT_EQ(WebRtcVad_ValidRateAndFrameLength(8000, 80), 0);
  EXPECT_EQ(WebRtcVad_ValidRateAndFrameLength(8000, 81), -1);
  WebRtcVad_Free(vad);
}

TEST(Dependencies, WebRtcAgcThroughOwnDeclarations) {
  void* agc = WebRtcAgc_Create();
  ASSERT_NE(agc, nullptr);
  EXPECT_EQ(WebRtcAgc_set_config(agc, WebRtcAgcConfig{3, 9, 1}), -1) << "refused before Init";
  ASSERT_EQ(WebRtcAgc_Init(agc, 0, 255, 2, 16000), 0);
  EXPECT_EQ(WebRtcAgc_set_config(agc, WebRtcAgcConfig{3, 25, 0}), 0);
  // This refused config and the next each change one field of the accepted {3, 25, 0}: first 3 to
  // 32, then the last 0 to 2.
  EXPECT_EQ(WebRtcAgc_set_config(agc, WebRtcAgcConfig{32, 25, 0}), -1);
  EXPECT_EQ(WebRtcAgc_set_config(agc, WebRtcAgcConfig{3, 25, 2}), -1);

  // The output starts at 1, as does the saturation flag below, so the zeros expected later must
  // have been written by the call.
  std::vector<int16_t> in(160, 0), out(160, 1);
  const int16_t* inBands[1] = {in.data()};
  int16_t* outBands[1] = {out.data()};
  int32_t micLevel = -1;
  uint8_t saturation = 1;
  EXPECT_EQ(WebRtcAgc_Process(agc, inBands, 1, 160, outBands, 0, &micLevel, 0, &saturation), 0);
  EXPECT_EQ(out, in) << "silence stays silent";
  EXPECT_EQ(saturation, 0);
  // At the 16000 Hz given to Init a 10 ms frame is 160 samples; 80 would be only 5 ms.
  EXPECT_EQ(WebRtcAgc_Process(agc, inBands, 1, 80, outBands, 0, &micLevel, 0, &saturation), -1)
      << "80 samples only at 8000 Hz";
  WebRtcAgc_Free(agc);
}

TEST(Dependencies, PicoHttpParserThroughOwnDeclarations) {
  const char response[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nServer: x\r\n\r\nhello";
  int minor = -1, status = 0;
  const char* message = nullptr;
  size_t messageLength = 0;
  phr_header headers[8];
  // Capacity on the way in, number of headers found on the way out; hence the reset to 8 before
  // the second parse.
  size_t headerCount = 8;
  // A positive result counts the bytes up to and including the blank line, so response + consumed
  // points at the body.
  const int consumed = phr_parse_response(response, strlen(response), &minor, &status, &message, &messageLength,
                                          headers, &headerCount, 0);
  ASSERT_GT(consumed, 0);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(minor, 1);
  ASSERT_EQ(headerCount, 2u);
  // Names point into the response buffer without a terminator, so the length must go with them.
  EXPECT_EQ(std::string(headers[0].name, headers[0].name_len), "Content-Length");
  EXPECT_EQ(std::string(response + consumed), "hello");

  const char partial[] = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n";
  headerCount = 8;
  // The 19 skipped bytes are the request line with its CRLF. The blank line that ends the headers
  // is absent, which gives -2 for incomplete input, not -1 for malformed.
  EXPECT_EQ(phr_parse_headers(partial + 19, strlen(partial) - 19, headers, &headerCount, 0), -2);
}

TEST(Dependencies, AlsaOpensTheNullPcmWithoutACard) {
  snd_pcm_t* pcm = nullptr;
  ASSERT_EQ(snd_pcm_open(&pcm, "null", SND_PCM_STREAM_PLAYBACK, 0), 0);
  ASSERT_EQ(snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 2, 16000, 1, 150000), 0);
  // Writes count in frames, not samples: 160 stereo frames need 320 values.
  std::vector<int16_t> silence(2 * 160, 0);
  EXPECT_EQ(snd_pcm_writei(pcm, silence.data(), 160), 160);
  EXPECT_EQ(snd_pcm_close(pcm), 0);
}

}  // namespace
