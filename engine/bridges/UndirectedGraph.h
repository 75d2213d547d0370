// An undirected graph over vertices 0..V-1 that says whether it holds a
// cycle: the loop test of a bridge set. Two edges between the same two
// vertices count as a cycle (traffic would go round between them).
#pragma once

#include <cstddef>
#include <vector>

class UndirectedGraph {
 public:
  explicit UndirectedGraph(size_t vertexCount);

  // Out-of-range vertices are ignored.
  void addEdge(size_t from, size_t to);
  bool isCyclic() const;

 private:
  bool isCyclicUtil(size_t vertex, std::vector<bool>& visited, long parent) const;

  std::vector<std::vector<size_t>> m_adjacent;
};
