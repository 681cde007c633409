// The per-task message queues of the switch manager and the serial send
// selection of the output thread.  Queues hold MSG pointers; a put hands the
// message to the queue, a take hands it to the taker, which deletes it.
//
// Lock order: OUTPUT_MSGQ's lock before INPUT_MSGQ's (the serial send
// selection holds the first while it looks at the second).  Nothing is
// logged while a queue's lock is held: the lines are made under it and
// written after it.
#pragma once

#include <sys/time.h>

#include <list>
#include <mutex>
#include <ostream>
#include <vector>

#include "ice/thread.h"
#include "vnm/msg.h"

// Replies: types 1-4, 16-127 and VN_VNMEXIT.  Asyncs: 128-255 (VN_VNMEXIT
// is both, so a task blocked for either wakes on it).
bool isareply(const MSG* m);
bool isaasync(const MSG* m);

class MSGQ {
  public:
    MSGQ();
    ~MSGQ();
    MSGQ(const MSGQ&) = delete;
    MSGQ& operator=(const MSGQ&) = delete;

    // 0 queued (back / front), -1 when the lock was not taken (the message
    // stays the caller's).
    int PutMsg(MSG* m);
    int InsertMsg(MSG* m);
    // Queues the whole batch at the back in one hold of the lock, so that
    // nothing another thread queues falls between its messages; 0 with the
    // batch emptied, or -1 (the batch stays the caller's).
    int PutMsgs(std::list<MSG*>& batch);

    // Blocking takes: 0 with m set; -1 with errno ETIMEDOUT/ETIME on
    // time-out (m null).  tv null waits without limit; otherwise *tv bounds
    // each wait, and a wake-up that finds nothing to take waits anew.
    int GetMsg(MSG*& m, timeval* tv);
    int GetReply(MSG*& m, timeval* tv);
    int GetAsync(MSG*& m, timeval* tv);
    int GetRPC(MSG*& m, int tid, timeval* tv);
    // The first message of one of the types given; the others stay queued.
    int GetOfTypes(MSG*& m, timeval* tv, std::vector<uint8_t> types);

    // Looks once: 0 with m set, -1 with errno ENOMSG when nothing matches.
    int GetSeq(MSG*& m, unsigned int seq);
    int GetTime(MSG*& m, timeval now);
    int GetTid(MSG*& m, int tid);

    bool MsgReady();
    bool ReplyReady();
    bool AsyncReady();

    // Drops every entry; the messages themselves stay alive.
    void EmptyMSGQ();
    // Drops every entry as EmptyMSGQ does, but hands the messages to the
    // table's set-aside list, so that they are not lost for good: the stop
    // deletes them once no thread is left to touch them (MSGtbl::DeleteAll).
    void SetAside();
    // Deletes every message the queue holds; for a queue no thread uses any
    // more (EmptyMSGQ only forgets them, as a parked request may still be in
    // the sender's hands).
    void DeleteAll();
    void Dump(std::ostream& os);

    // On the active queue: false when a message here has waitm's frame and
    // cage (the target is busy).  The exit message is always ready, and an
    // exit message queued here makes no target busy.
    bool SerialReady(MSG* waitm);

  private:
    friend class MSGtbl;
    template <class Select>
    int blocking_take(MSG*& m, timeval* tv, Select select, const char* fatal_text);
    template <class Select>
    int take_once(MSG*& m, Select select);

    bool hasreply();
    bool hasasync();
    bool hasrpc(int tid);

    std::list<MSG*> mq;
    std::list<MSG*>::iterator it;
    Mutex qlock;
    Condition newmsg;
};

class MSGtbl {
  public:
    // The nine queues, indexed by queue id (QID).
    static MSGQ msgtbl[NUM_MSGQ];

    // Takes the first request of waitq whose frame and cage have nothing on
    // activeq and no earlier request on waitq (requests to a target go out
    // in the order queued), waiting while there is none.  0 with m set; -1
    // on time-out (ETIMEDOUT/ETIME), lock failure, wait failure, or ENOMSG
    // when the final scan found nothing sendable.
    static int GetSerialMSG(MSG*& m, int waitq, int activeq, timeval* tv);
    // Wakes one thread waiting on queue qid (a parked request has gone).
    static void MoreSerial(int qid);
    // Deletes every message on every queue and every message set aside: for
    // the end of the process, when no other thread runs.
    static void DeleteAll();

  private:
    friend class MSGQ;
    static bool hasSerial(int waitq, int activeq);

    static std::mutex set_aside_lock;
    static std::list<MSG*> set_aside;
};
