// The loop test and the targets each group's traffic goes to, as pure
// functions of the bridges.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/bridges/Bridge.h"
#include "engine/bridges/BridgingTargets.h"
#include "engine/bridges/UndirectedGraph.h"

namespace {

using Ids = std::vector<std::string>;

TEST(UndirectedGraphTest, FindsCyclesIncludingADoubledEdge) {
  struct Case {
    const char* name;
    size_t vertices;
    std::vector<std::pair<size_t, size_t>> edges;
    bool cyclic;
  };
  // The doubled edge must count as a cycle although a walk back along a single edge must not. In
  // the sixth case the ring 2-3-4-5 cannot be reached from vertex 0, so a search has to start
  // again in each component.
  const Case cases[] = {
      {"no edges", 3, {}, false},
      {"a chain", 3, {{0, 1}, {1, 2}}, false},
      {"a triangle", 3, {{0, 1}, {1, 2}, {2, 0}}, true},
      {"the same edge twice", 2, {{0, 1}, {1, 0}}, true},
      {"two trees", 5, {{0, 1}, {2, 3}, {3, 4}}, false},
      {"a cycle in the second component", 6, {{0, 1}, {2, 3}, {3, 4}, {4, 5}, {5, 2}}, true},
      {"a self loop", 2, {{1, 1}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UndirectedGraph graph(c.vertices);
    for (const auto& edge : c.edges) {
      graph.addEdge(edge.first, edge.second);
    }
    EXPECT_EQ(graph.isCyclic(), c.cyclic);
  }
}

// One nested call per vertex could exhaust the stack at this depth. The chain has 199999 edges,
// and the edge from the last vertex back to the first turns it into a ring. The second isCyclic
// call must take account of an edge added after the first.
TEST(UndirectedGraphTest, ALongChainIsWalkedWithoutRecursion) {
  UndirectedGraph graph(200000);
  for (size_t i = 0; i + 1 < 200000; ++i) {
    graph.addEdge(i, i + 1);
  }
  EXPECT_FALSE(graph.isCyclic());
  graph.addEdge(199999, 0);
  EXPECT_TRUE(graph.isCyclic());
}

TEST(BridgeTest, NeedsGroupIgnoresCase) {
  ConfigurationObjects::Bridge document;
  document.id = "B";
  document.groups = {"G1", "Alpha"};
  Bridge bridge;
  ASSERT_TRUE(bridge.configure(document));
  EXPECT_TRUE(bridge.needsGroup("g1"));
  EXPECT_TRUE(bridge.needsGroup("ALPHA"));
  EXPECT_FALSE(bridge.needsGroup("G2"));
}

TEST(BridgingTargetsTest, LoopsAcrossBridgesIgnoreCase) {
  struct Case {
    const char* name;
    std::vector<Ids> others;
    Ids candidate;
    bool loops;
  };
  // A candidate loops when two of its groups are already connected through the others: G1-G2 and
  // G2-G3 connect G3 to G1. Three groups on a lone bridge are no loop, so a bridge cannot be
  // modelled as an edge between each pair of its groups, which would form a triangle.
  const Case cases[] = {
      {"a chain", {{"G1", "G2"}}, {"G2", "G3"}, false},
      {"closing a triangle", {{"G1", "G2"}, {"G2", "G3"}}, {"G3", "G1"}, true},
      {"the same pair reversed", {{"G1", "G2"}}, {"G2", "G1"}, true},
      {"a wider bridge over a pair", {{"G2", "G3"}}, {"G1", "G2", "G3"}, true},
      {"case does not hide a loop", {{"g1", "G2"}}, {"G2", "G1"}, true},
      {"separate components", {{"A", "B"}}, {"C", "D"}, false},
      {"the first alone", {}, {"G1", "G2", "G3"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BridgingTargets::wouldLoop(c.others, c.candidate), c.loops);
  }
}

TEST(BridgingTargetsTest, EachGroupTargetsItsComponentDirectPeersFirst) {
  using Targets = std::map<std::string, Ids>;
  struct Case {
    const char* name;
    std::vector<Ids> bridges;
    std::set<std::string> groups;
    Targets expected;
  };
  // Targets are listed by distance in bridges crossed. In the chain A-B-C-D, C reaches B and D
  // directly and A only through B, hence B, D, A. Ids outside the set of groups are left out, and
  // a group with no targets gets no entry at all. Unlike the loop test, g1 and G1 are different
  // here.
  const Case cases[] = {
      {"no bridges", {}, {"G1", "G2"}, {}},
      {"a chain",
       {{"G1", "G2"}, {"G2", "G3"}},
       {"G1", "G2", "G3"},
       {{"G1", {"G2", "G3"}}, {"G2", {"G1", "G3"}}, {"G3", {"G2", "G1"}}}},
      {"a longer chain, nearest first",
       {{"A", "B"}, {"B", "C"}, {"C", "D"}},
       {"A", "B", "C", "D"},
       {{"A", {"B", "C", "D"}}, {"B", {"A", "C", "D"}}, {"C", {"B", "D", "A"}}, {"D", {"C", "B", "A"}}}},
      {"two components", {{"A", "B"}, {"C", "D"}}, {"A", "B", "C", "D"}, {{"A", {"B"}}, {"B", {"A"}}, {"C", {"D"}}, {"D", {"C"}}}},
      {"an id that names no group", {{"G1", "G2", "Nobody"}}, {"G1", "G2"}, {{"G1", {"G2"}}, {"G2", {"G1"}}}},
      {"wiring compares exactly", {{"g1", "G2"}}, {"G1", "G2"}, {}},
      {"a bridge of three", {{"G1", "G2", "G3"}}, {"G1", "G2", "G3"},
       {{"G1", {"G2", "G3"}}, {"G2", {"G1", "G3"}}, {"G3", {"G1", "G2"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lists are vectors, so the comparison covers their order as well as their content.
    EXPECT_EQ(BridgingTargets::compute(c.bridges, c.groups), c.expected);
  }
}

}  // namespace
