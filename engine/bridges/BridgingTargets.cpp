#include "engine/bridges/BridgingTargets.h"

#include <algorithm>
#include <cctype>

#include "engine/bridges/UndirectedGraph.h"

namespace BridgingTargets {

namespace {

std::string upperCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

}  // namespace

std::map<std::string, std::vector<std::string>> compute(const MemberLists& bridges,
                                                        const std::set<std::string>& groupIds) {
  // Existing groups as indexes, so that the walks below compare integers and
  // mark what they have seen instead of searching lists: a bridge of the
  // most members a bridge may have stays in milliseconds.
  std::map<std::string, size_t> indexOf;
  std::vector<const std::string*> idOf;
  for (const std::vector<std::string>& members : bridges) {
    for (const std::string& id : members) {
      if (groupIds.count(id) != 0 && indexOf.emplace(id, idOf.size()).second) {
        idOf.push_back(&indexOf.find(id)->first);
      }
    }
  }
  const size_t count = idOf.size();
  // Direct peers: every pair of existing members of one bridge, in the order
  // the bridges list them, each once (a stamp per source marks what its list
  // already holds).
  std::vector<std::vector<size_t>> direct(count);
  std::vector<size_t> present;
  for (const std::vector<std::string>& members : bridges) {
    present.clear();
    for (const std::string& id : members) {
      const auto found = indexOf.find(id);
      if (found != indexOf.end()) {
        present.push_back(found->second);
      }
    }
    for (const size_t from : present) {
      for (const size_t to : present) {
        if (to != from) {
          direct[from].push_back(to);
        }
      }
    }
  }
  std::vector<size_t> stamp(count, count);
  for (size_t from = 0; from < count; ++from) {
    std::vector<size_t>& peers = direct[from];
    size_t kept = 0;
    for (const size_t to : peers) {
      if (stamp[to] != from) {
        stamp[to] = from;
        peers[kept++] = to;
      }
    }
    peers.resize(kept);
  }
  // Then breadth first through the peers: the rest of the component, nearest
  // first.
  std::map<std::string, std::vector<std::string>> targets;
  std::vector<size_t> order;
  std::vector<bool> seen(count);
  for (size_t source = 0; source < count; ++source) {
    if (direct[source].empty()) {
      continue;
    }
    order.assign(direct[source].begin(), direct[source].end());
    std::fill(seen.begin(), seen.end(), false);
    seen[source] = true;
    for (const size_t peer : order) {
      seen[peer] = true;
    }
    for (size_t next = 0; next < order.size(); ++next) {
      for (const size_t peer : direct[order[next]]) {
        if (!seen[peer]) {
          seen[peer] = true;
          order.push_back(peer);
        }
      }
    }
    std::vector<std::string>& list = targets[*idOf[source]];
    list.reserve(order.size());
    for (const size_t index : order) {
      list.push_back(*idOf[index]);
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
