// A tree node holding a value and its children in order, shared by pointer.
#pragma once

#include <memory>
#include <utility>
#include <vector>

namespace kx_coreutils_ns {

template <typename T>
class RTreeNode {
 public:
  using Ptr = std::shared_ptr<RTreeNode>;

  RTreeNode() = default;
  explicit RTreeNode(T data) : m_data(std::move(data)) {}
  RTreeNode(const RTreeNode&) = delete;
  RTreeNode& operator=(const RTreeNode&) = delete;

  // Frees deep trees without recursion: children that only this subtree still holds are
  // taken apart on an explicit stack.
  ~RTreeNode() {
    std::vector<Ptr> pending = std::move(m_children);
    while (!pending.empty()) {
      Ptr node = std::move(pending.back());
      pending.pop_back();
      if (node.use_count() == 1) {
        for (auto& c : node->m_children) pending.push_back(std::move(c));
        node->m_children.clear();
      }
    }
  }

  T& Data() { return m_data; }
  const T& Data() const { return m_data; }
  const std::vector<Ptr>& Children() const { return m_children; }
  void AddChild(Ptr child) { m_children.push_back(std::move(child)); }

 private:
  T m_data;
  std::vector<Ptr> m_children;
};

}  // namespace kx_coreutils_ns
