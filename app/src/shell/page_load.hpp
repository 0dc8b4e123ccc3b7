#pragma once
// Follows the loads of one web view and tells which of them loaded a page: a load counts when it
// committed and finished without failing. The error page that the shell shows after a failed
// load is a load of its own (for the same address) and never counts.
namespace lv::shell {

class LoadTracker {
 public:
  void started() {
    committed_ = false;
    failed_ = false;
    error_page_ = error_page_next_;
    error_page_next_ = false;
  }
  void committed() { committed_ = true; }
  // The current load failed; `error_page_follows` when the shell loads its error page next.
  void failed(bool error_page_follows) {
    failed_ = true;
    error_page_next_ = error_page_follows;
  }
  // At the end of the current load: whether it loaded a page.
  bool finished() const { return committed_ && !failed_ && !error_page_; }

 private:
  bool committed_ = false;
  bool failed_ = false;
  bool error_page_ = false;
  bool error_page_next_ = false;
};

}  // namespace lv::shell
