// A fixture for the thread-safety check: one guarded field written under its mutex and read without it.
// Not built; the check compiles it for syntax only and expects the analysis to name the read.
#include "kit/support/thread_safety.hpp"

namespace {

class Counter {
  public:
    void add() {
        velmor::support::MutexLock lock(mutex_);
        ++count_;
    }
    int count() const { return count_; }  // the fault: no lock

  private:
    mutable velmor::support::Mutex mutex_;
    int count_ VELMOR_GUARDED_BY(mutex_) = 0;
};

}  // namespace

int main() {
    Counter counter;
    counter.add();
    return counter.count();
}
