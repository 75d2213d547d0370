#include "engine/bridges/UndirectedGraph.h"

#include <utility>

UndirectedGraph::UndirectedGraph(size_t vertexCount) : m_adjacent(vertexCount) {}

void UndirectedGraph::addEdge(size_t from, size_t to) {
  if (from >= m_adjacent.size() || to >= m_adjacent.size()) {
    return;
  }
  m_adjacent[from].push_back(to);
  m_adjacent[to].push_back(from);
}

bool UndirectedGraph::isCyclic() const {
  std::vector<bool> visited(m_adjacent.size(), false);
  for (size_t vertex = 0; vertex < m_adjacent.size(); ++vertex) {
    if (!visited[vertex] && isCyclicUtil(vertex, visited, -1)) {
      return true;
    }
  }
  return false;
}

// Depth first; a visited neighbour other than the vertex we came from closes
// a cycle. The parent is skipped once only, so a doubled edge is a cycle.
// Iterative, so a long chain of groups cannot exhaust the stack.
bool UndirectedGraph::isCyclicUtil(size_t start, std::vector<bool>& visited, long parent) const {
  struct Frame {
    size_t vertex;
    long parent;
    size_t next;
    bool parentSkipped;
  };
  std::vector<Frame> stack{{start, parent, 0, false}};
  visited[start] = true;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == m_adjacent[frame.vertex].size()) {
      stack.pop_back();
      continue;
    }
    const size_t neighbour = m_adjacent[frame.vertex][frame.next++];
    if (!frame.parentSkipped && static_cast<long>(neighbour) == frame.parent) {
      frame.parentSkipped = true;
      continue;
    }
    if (visited[neighbour]) {
      return true;
    }
    visited[neighbour] = true;
    stack.push_back({neighbour, static_cast<long>(frame.vertex), 0, false});
  }
  return false;
}
