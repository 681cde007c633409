// Every fixed text that the framework classes write into the framework log.
#pragma once

namespace ice_text {

constexpr const char* SPAWN_DETACHED = "Thread::spawn - flags DETACHED.";
constexpr const char* SPAWN_JOINABLE = "Thread::spawn - flags JOINABLE.";
constexpr const char* SELF_TID = "Thread::self - tid=";
constexpr const char* MGR_ALLOCATE = "ThreadMgr::instance - allocate ThreadMgr=";
constexpr const char* MGR_EXIT = "ThreadMgr::exit - status=";
constexpr const char* MGR_PRINT_ALL = "ThreadMgr::print_all - ";
constexpr const char* TQ_INIT = "TimerQ::TimerQ - initialize mutex. rc=";
constexpr const char* TQ_DESTROY = "TimerQ::~TimerQ - destroy mutex, clear vector. rc=";
constexpr const char* TQ_SCHEDULE = "TimerQ::schedule - sock=";
constexpr const char* TQ_LOCKED_RC = " locked. rc=";
constexpr const char* TQ_UNLOCKED = " unlocked.";
constexpr const char* TQ_CANCEL = "TimerQ::cancel - sock=";
constexpr const char* TQ_UNLOCKED_RC = " unlocked. rc=";
constexpr const char* TQ_EARLIEST_LOCKED = "TimerQ::earliest_time - locked. rc=";
constexpr const char* TQ_EARLIEST_TIME = "TimerQ::earliest_time - early_time=";
constexpr const char* TQ_EARLIEST_UNLOCKED = "TimerQ::earliest_time - unlocked. rc=";
constexpr const char* TQ_EXPIRE_TM = "TimerQ::expire - tm=";
constexpr const char* TQ_EXPIRE_UPDATE = "TimerQ::expire - update_timeout.";
constexpr const char* TQ_EXPIRE_UNLOCK_FOR = "TimerQ::expire - unlock for handle_timeout. rc=";
constexpr const char* TQ_EXPIRE_LOCKED_AFTER = "TimerQ::expire - locked after handle_timeout. rc=";
constexpr const char* TQ_EXPIRE_UNLOCKED = "TimerQ::expire - unlocked. rc=";
// The size that follows is read before the entry is added, so the first registration logs
// demux_size=0.
constexpr const char* DEMUX_REGISTER = "Demux_Table::register_ev - demux_size=";
// Starts with a space because it follows a number on the same line, as in "demux_size=3 sock=7".
// The register and remove lines of both the table and the reactor share it.
constexpr const char* SOCK_EQ = " sock=";
constexpr const char* DEMUX_REMOVE = "Demux_Table::remove_ev - demux_size=";
constexpr const char* DEMUX_REMOVE_FOUND = "Demux_Table::remove_ev - found event.";
// Logged after the entry is gone, so its size is one less than the one in the DEMUX_REMOVE line. A
// handler that is not found produces neither this line nor the "found event" one.
constexpr const char* DEMUX_REMOVE_EXIT = "Demux_Table::remove_ev - exit. demux_size=";
constexpr const char* DEMUX_CONVERT = "Demux_Table::convert_to_fdsets - ev_fd=";
constexpr const char* DEMUX_FD_SETSIZE = " FD_SETSIZE=";
// The address follows in hexadecimal without a 0x prefix, since it is formatted with %lx.
constexpr const char* REACTOR_ALLOCATE = "Reactor::instance - allocate Reactor=";
constexpr const char* REACTOR_REGISTER = "Reactor::register_handler mask=";
constexpr const char* REACTOR_REMOVE = "Reactor::remove_handler mask=";
constexpr const char* REACTOR_SCHEDULE = "Reactor::schedule_timer";
constexpr const char* REACTOR_CANCEL = "Reactor::cancel timer";
constexpr const char* EV_START = "Reactor::handle_events - start";
constexpr const char* EV_WAIT_FOREVER = "Reactor::handle_events - wait forever.";
constexpr const char* EV_WAIT_TIMEOUT = "Reactor::handle_events - wait timeout.";
// Seconds, a comma and microseconds follow. The microseconds are not padded, so 2 s and 50 us
// reads "tm=2,50", which is not a decimal fraction.
constexpr const char* EV_WAIT_TM = "Reactor::handle_events - wait: tm=";
// Opens a line that EV_NO_FDS and EV_ERRNO continue, for example "max_handle=7---> no_fds=1,
// errno=0." after the prefix. It is written after each select(), including one that a signal
// interrupted.
constexpr const char* EV_MAX_HANDLE = "Reactor::handle_events - max_handle=";
constexpr const char* EV_NO_FDS = "---> no_fds=";
constexpr const char* EV_ERRNO = ", errno=";
// Written only for failures other than EINTR, because an interrupted wait is repeated instead.
constexpr const char* EV_SELECT_FAILED =
    "Reactor::handle_events - select failed, nothing dispatched. errno=";
// The type logged here, and in the wrset and exset lines, is the whole mask given at registration,
// not just the bit that became ready.
constexpr const char* EV_RD_TYPE = "Reactor::handle_events - rdset: type=";
constexpr const char* EV_RD_RC = "Reactor::handle_events - rdset: rc=";
constexpr const char* EV_WR_TYPE = "Reactor::handle_events - wrset: type=";
constexpr const char* EV_WR_RC = "Reactor::handle_events - wrset: rc=";
constexpr const char* EV_EX_TYPE = "Reactor::handle_events - exset: type=";
constexpr const char* EV_EX_RC = "Reactor::handle_events - exset: rc=";
// The value is part of the text, so this suits only the branch that tests for exactly -1.
constexpr const char* EV_RC_FAILED = "Reactor::handle_events - rc=-1";
// Names the return value literally; keep it in step with the return that follows it in
// handle_events().
constexpr const char* EV_EMPTY = "Reactor::handle_events - empty, return 1";
constexpr const char* SENDX_LEN = "SOCK_Stream::sendx - len=";
constexpr const char* SENDX_IOV_COUNT = "SOCK_Stream::sendx(iov) - count=";
constexpr const char* RECV_N_RX = "SOCK_Stream::recv_n - rx=";
constexpr const char* RECV_N_CLOSED = "SOCK_Stream::recv_n - socket closed.";

}  // namespace ice_text
