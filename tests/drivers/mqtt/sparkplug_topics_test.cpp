// Sparkplug topics, the STATE message, identifiers and the tag datatype of a
// Sparkplug datatype.
#include <gtest/gtest.h>

#include "drivers/mqtt/sparkplug_topics.hpp"

namespace ox::drivers::mqtt::sparkplug {
namespace {

struct SpbTopicCase {
  const char* topic;
  std::optional<ParsedTopic> expected;
};

ParsedTopic spb_node(const char* group, const char* type, const char* node,
                     std::optional<std::string> device = std::nullopt) {
  return {.type = type, .group = group, .node = node, .device = std::move(device)};
}

ParsedTopic spb_state(const char* host) { return {.type = "STATE", .host = host}; }

TEST(SparkplugTopics, Parse) {
  const SpbTopicCase cases[] = {
      {"spBv1.0/Planta/NDATA/Linha1", spb_node("Planta", "NDATA", "Linha1")},
      {"spBv1.0/Planta/DDATA/Linha1/Inversor1",
       spb_node("Planta", "DDATA", "Linha1", "Inversor1")},
      {"spBv1.0/Planta/NDATA/Linha1/", spb_node("Planta", "NDATA", "Linha1", "")},
      {"spBv1.0//NBIRTH/", spb_node("", "NBIRTH", "")},
      {"spBv1.0/G/NDEATH/E", spb_node("G", "NDEATH", "E")},
      {"spBv1.0/G/NCMD/E", spb_node("G", "NCMD", "E")},
      {"spBv1.0/G/DBIRTH/E/D", spb_node("G", "DBIRTH", "E", "D")},
      {"spBv1.0/G/DDEATH/E/D", spb_node("G", "DDEATH", "E", "D")},
      {"spBv1.0/G/DCMD/E/D", spb_node("G", "DCMD", "E", "D")},
      {"spBv1.0/STATE/Central", spb_state("Central")},
      {"spBv1.0/STATE/", spb_state("")},
      {"spBv1.0/STATE/NDATA/Linha1", spb_node("STATE", "NDATA", "Linha1")},
      {"spBv1.0/STATE", std::nullopt},
      {"spBv1.0/Planta/NDATA", std::nullopt},
      {"spBv1.0/STATE/Central/x", std::nullopt},
      {"spBv1.0/Planta/ndata/Linha1", std::nullopt},
      {"spBv1.0/Planta/NDATA/Linha1/Inversor1/x", std::nullopt},
      {"spBv1.0/a/b/c/d/e/f/g/h", std::nullopt},
      {"spAv1.0/Planta/NDATA/Linha1", std::nullopt},
      {"/spBv1.0/Planta/NDATA/Linha1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_topic(c.topic), c.expected) << c.topic;
  }
}

TEST(SparkplugTopics, Build) {
  EXPECT_EQ(topic("Planta", "DCMD", "Linha1", "Inversor1"), "spBv1.0/Planta/DCMD/Linha1/Inversor1");
  EXPECT_EQ(topic("Planta", "NCMD", "Linha1"), "spBv1.0/Planta/NCMD/Linha1");
  EXPECT_EQ(topic("Planta", "NCMD", "Linha1", ""), "spBv1.0/Planta/NCMD/Linha1");
  EXPECT_EQ(state_topic("Central"), "spBv1.0/STATE/Central");
  // What is built parses back to its parts.
  EXPECT_EQ(parse_topic(topic("G 1", "DCMD", "E", "D")), spb_node("G 1", "DCMD", "E", "D"));
  EXPECT_EQ(parse_topic(state_topic("H")), spb_state("H"));
}

TEST(SparkplugTopics, StatePayload) {
  EXPECT_EQ(state_payload(true, std::int64_t{1700000000000}),
            R"({"online":true,"timestamp":1700000000000})");
  EXPECT_EQ(state_payload(false, std::int64_t{-5}), R"({"online":false,"timestamp":-5})");
  EXPECT_EQ(state_payload(true, 12.9), R"({"online":true,"timestamp":12})");
  EXPECT_EQ(state_payload(true, -12.9), R"({"online":true,"timestamp":-12})");
  EXPECT_THROW(state_payload(true, std::numeric_limits<double>::quiet_NaN()),
               std::invalid_argument);
  EXPECT_THROW(state_payload(true, 1e19), std::invalid_argument);
}

TEST(SparkplugTopics, ValidId) {
  const std::pair<std::optional<std::string_view>, std::optional<std::string>> cases[] = {
      {std::nullopt, "vazio"},
      {"", "vazio"},
      {"Linha 1", std::nullopt},
      {"Ç", std::nullopt},
      {"a/b", "não pode ter /"},
      {"a+b", "não pode ter +"},
      {"a#b", "não pode ter #"},
      {"#a/", "não pode ter /"},
      {"+#", "não pode ter +"},
  };
  for (const auto& [id, reason] : cases) {
    EXPECT_EQ(valid_id(id), reason) << (id ? *id : "null");
  }
}

TEST(SparkplugTopics, TagDatatypeOfEveryCode) {
  const std::pair<std::int64_t, std::optional<std::string_view>> cases[] = {
      {1, "Int"},      {2, "Int"},      {3, "Int"},       {4, "Int"},          {5, "Int"},
      {6, "Int"},      {7, "Int"},      {8, "Int"},       {13, "Int"},         {9, "Float"},
      {10, "Float"},   {11, "Bool"},    {12, "String"},   {14, "String"},      {15, "String"},
      {0, std::nullopt},  {16, std::nullopt}, {17, std::nullopt}, {18, std::nullopt},
      {19, std::nullopt}, {20, std::nullopt}, {21, std::nullopt}, {22, std::nullopt},
      {34, std::nullopt}, {35, std::nullopt}, {99, std::nullopt}, {-1, std::nullopt},
  };
  for (const auto& [dt, want] : cases) {
    EXPECT_EQ(orvantix_type(dt), want) << dt;
  }
}

}  // namespace
}  // namespace ox::drivers::mqtt::sparkplug
