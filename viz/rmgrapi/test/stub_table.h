// rmstub's answers: a small table of classes, resources and values, methods
// that answer from it (sleeping or computing first where the table says) and a record of
// every call with its thread and time.
//
// Table lines ('#' starts a comment):
//   class ID                           the class binds (others are refused)
//   resource CLASS N [ATTR=TYPE:VALUE]...  a resource (handle word N) and
//                                      its values; TYPE int32, uint32, int64,
//                                      uint64, float64, string, binary (hex,
//                                      two digits a byte) or uint64_array
//                                      (elements split by commas); "absent:"
//                                      is refused with 0x10015 (no value now);
//                                      start monitoring answers with the
//                                      value, refusing one without (or a
//                                      text) with 0x10015
//   fixed CLASS                        the class's resources are fixed on this
//                                      node: their handles carry its node id
//                                      (id1:id2) and their word in id4
//   sleep METHOD MS                    the method waits MS ms before answering
//   compute METHOD US                  the method computes for US us of its
//                                      thread's processor time first
//   unlogged METHOD                    its calls are not recorded (a benchmark's
//                                      methods then share no lock or write)
//   name CLASS ID NAME                 attribute ID is called NAME in the
//                                      class's selection strings (its type
//                                      that of the resources' values)
//   undefine CLASS N FILE              once the class is bound and FILE
//                                      exists, the resource of handle word N
//                                      is notified undefined (once)
//   move CLASS N NODE FILE             the same for its move to node id NODE
//   match CLASS N CHANGE FILE          once FILE exists, the match-set change
//                                      CHANGE (0 remove, 1 attribute change,
//                                      2 new resource) of resource N for every
//                                      match set the hub started on the class
//   value CLASS N ATTR=TYPE:VALUE FILE once FILE exists and resource N is
//                                      bound, its dynamic attribute ATTR is
//                                      notified modified (a Counter or
//                                      Quantity the hub monitors goes to its
//                                      cell in the hub's segment); N 0: the
//                                      class's own attribute, once the class
//                                      is bound
//   feed CLASS ATTR FIFO               each line "N VALUE" read from FIFO (made
//                                      if absent) notifies the int32 dynamic
//                                      attribute ATTR of bound resource N
//                                      modified as it comes (not stored; a
//                                      benchmark's changes, no trigger files)
//   noundefine CLASS N                 an undefine refuses resource N
//   redirect CLASS METHOD NODE         the class's METHOD (RefreshConfig,
//                                      EnumerateResources,
//                                      EnumerateSelectResources or
//                                      InvokeClassAction) answers redirected
//                                      to node id NODE, and nothing else
//   answer CLASS ACTION TYPE:VALUE...  the class action of id ACTION answers
//                                      these values (in order, as the
//                                      elements of its answer) instead of
//                                      its input
//   repeat CLASS ACTION N              that answer N times in one response,
//                                      each int32 value of the k-th (from 0)
//                                      increased by k
//   cvalue CLASS ATTR=TYPE:VALUE...    values of the class's own dynamic
//                                      attributes (start monitoring answers
//                                      with them; one without is refused
//                                      with 0x10015)
//
// Beyond the table's answers: a set changes the resource's values (an
// attribute it has no value of is refused), a define appends a resource
// (next free handle word), online, offline, reset, undefine and refresh
// answer success, a resource or class action without an "answer" line echoes its input (one
// whose first element is a negative int32 is refused with 0x10006, one whose first element is
// the int32 0 echoed and refused both); each is recorded with its arguments ("sd N TYPE:VALUE..."
// the options' element count and values, "sd -" none).
//
// The calls file starts with the descriptors open when the program started
// ("fds 0 1 2 ..."), so that a test sees what its starter left open.
// The calls file gets one line per call as it starts:
//   SEC.USEC tid=TID METHOD [ARGS...]
#pragma once

#include <string>

#include "mgrlink/rm_api.h"

namespace rmstub {

// The descriptors open now ("0 1 2 ..."); main notes them first.
std::string open_descriptors();
// `fds`: what open_descriptors() said when the program started.
bool load(const std::string& table, const std::string& calls, const std::string& fds,
          std::string* why);
// The RMCP methods that bind the table's classes.
void install(rm_RMCP_methods_t* m);
// Sends the notifications whose trigger files have appeared; false once
// every one has been sent (a match or value line waits also for its match
// set or its bound resource).
bool send_triggered();

}  // namespace rmstub
