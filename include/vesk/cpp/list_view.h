// A typed view over an intrusive singly linked list whose records start
// with their own `next' member. The view owns nothing.
#pragma once

namespace vesk {

template <typename T> class list_view {
 public:
  explicit list_view(T *&head) : m_head(&head) {}

  class iterator {
   public:
    explicit iterator(T *p) : m_p(p), m_next(p ? p->next : nullptr) {}
    T &operator*() const { return *m_p; }
    T *operator->() const { return m_p; }
    // The successor is read before the loop body runs, so the body may
    // unlink or free the current record.
    iterator &operator++() {
      m_p = m_next;
      m_next = m_p ? m_p->next : nullptr;
      return *this;
    }
    bool operator!=(const iterator &o) const { return m_p != o.m_p; }
    bool operator==(const iterator &o) const { return m_p == o.m_p; }

   private:
    T *m_p;
    T *m_next;
  };

  iterator begin() const { return iterator(*m_head); }
  iterator end() const { return iterator(nullptr); }
  bool empty() const { return *m_head == nullptr; }

  void push_front(T *item) {
    item->next = *m_head;
    *m_head = item;
  }
  // Unlinks ITEM (the record itself, compared by address); false when absent.
  bool remove(T *item) {
    for (T **p = m_head; *p; p = &(*p)->next)
      if (*p == item) {
        *p = item->next;
        return true;
      }
    return false;
  }
  template <typename Pred> T *find_if(Pred pred) const {
    for (T *p = *m_head; p; p = p->next)
      if (pred(*p)) return p;
    return nullptr;
  }

 private:
  T **m_head;
};

}  // namespace vesk
