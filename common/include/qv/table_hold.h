// A thread's holds of shared-table locks, and what waits for their end.
//
// A thread that takes a table lock makes a TableHold first (so that it ends
// after the lock is given back).  Work handed to TableHold::after while the
// thread holds one waits and runs, in the order given, when the thread's
// last hold ends; with no hold it runs at once.  Trace clients send their
// records through it, so that a trace daemon that stalls never holds a
// table's other users.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace qv {

class TableHold {
  public:
    TableHold() { ++depth(); }
    ~TableHold() {
        if (--depth() > 0) return;
        // What runs may hand over more (with no hold, it runs at once).
        std::vector<std::function<void()>> work;
        work.swap(waiting());
        for (auto& w : work) w();
    }
    TableHold(const TableHold&) = delete;
    TableHold& operator=(const TableHold&) = delete;

    static void after(std::function<void()> work) {
        if (depth() > 0)
            waiting().push_back(std::move(work));
        else
            work();
    }
    // True while the calling thread holds a table lock.
    static bool held() { return depth() > 0; }

  private:
    static int& depth() {
        thread_local int holds = 0;
        return holds;
    }
    static std::vector<std::function<void()>>& waiting() {
        thread_local std::vector<std::function<void()>> work;
        return work;
    }
};

}  // namespace qv
