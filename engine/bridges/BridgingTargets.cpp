#include "engine/bridges/BridgingTargets.h"

#include <algorithm>
#include <cctype>
#include <deque>

#include "engine/bridges/UndirectedGraph.h"

namespace BridgingTargets {

namespace {

void appendOnce(std::vector<std::string>& list, const std::string& id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) {
    list.push_back(id);
  }
}

std::string upperCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

}  // namespace

std::map<std::string, std::vector<std::string>> compute(const MemberLists& bridges,
                                                        const std::set<std::string>& groupIds) {
  // Direct peers: every pair of existing members of one bridge.
  std::map<std::string, std::vector<std::string>> direct;
  for (const std::vector<std::string>& members : bridges) {
    for (const std::string& from : members) {
      if (groupIds.count(from) == 0) {
        continue;
      }
      for (const std::string& to : members) {
        if (to != from && groupIds.count(to) != 0) {
          appendOnce(direct[from], to);
        }
      }
    }
  }
  // Then breadth first through the peers: the rest of the component.
  std::map<std::string, std::vector<std::string>> targets;
  for (const auto& entry : direct) {
    const std::string& source = entry.first;
    std::vector<std::string>& list = targets[source];
    list = entry.second;
    std::deque<std::string> frontier(list.begin(), list.end());
    while (!frontier.empty()) {
      const std::string next = frontier.front();
      frontier.pop_front();
      const auto peers = direct.find(next);
      if (peers == direct.end()) {
        continue;
      }
      for (const std::string& peer : peers->second) {
        if (peer != source && std::find(list.begin(), list.end(), peer) == list.end()) {
          list.push_back(peer);
          frontier.push_back(peer);
        }
      }
    }
  }
  return targets;
}

bool wouldLoop(const MemberLists& others, const std::vector<std::string>& candidate) {
  std::map<std::string, size_t> vertices;
  auto vertexOf = [&vertices](const std::string& id) {
    return vertices.emplace(upperCased(id), vertices.size()).first->second;
  };
  std::vector<std::pair<size_t, size_t>> edges;
  auto addList = [&](const std::vector<std::string>& members) {
    if (members.empty()) {
      return;
    }
    const size_t first = vertexOf(members.front());
    for (size_t i = 1; i < members.size(); ++i) {
      edges.emplace_back(first, vertexOf(members[i]));
    }
  };
  for (const std::vector<std::string>& members : others) {
    addList(members);
  }
  addList(candidate);
  UndirectedGraph graph(vertices.size());
  for (const auto& edge : edges) {
    graph.addEdge(edge.first, edge.second);
  }
  return graph.isCyclic();
}

}  // namespace BridgingTargets
