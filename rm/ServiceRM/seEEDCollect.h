/*
 * Fetching a file of a partition through its transferEEDFile action, and
 * writing the pieces of the answer into a local file.
 */
#ifndef SERVICERM_SEEEDCOLLECT_H
#define SERVICERM_SEEEDCOLLECT_H

#include <functional>
#include <optional>
#include <string>

#include "resclient/mc_client.h"

class NodeSession;

/* What a call to a partition needs of its session record, copied under the
 * session lock: the calls run outside it on the copy. */
class GktRccp;
struct PartitionPeer {
    mc_sess_hndl_t handle = nullptr;
    GktRccp* owner = nullptr; /* whose record it is: calls go through its callNode */
    std::string node;
    bool distributed = false;
    uint32_t caps = 0;
    int32_t state = 0;
};
/* False without a record or a session handle. */
bool peerOf(NodeSession* session, PartitionPeer* out);
/* A blocking call to the partition, bounded as every call to a node is. */
int callPeer(const PartitionPeer& peer, const std::function<int()>& call);

/* The pieces of one transferEEDFile answer, as they come (each answer of
 * the partition may be a response of its own), into a new local file
 * (0444): SequenceNum must run 0, 1, 2 ... up to a closing ReturnCode 1.
 * finish() gives 0, or the failure (a ReturnCode above 1, else 1), and
 * then no file is left. */
class EedReceiver {
  public:
    EedReceiver() = default;
    ~EedReceiver();
    EedReceiver(const EedReceiver&) = delete;
    EedReceiver& operator=(const EedReceiver&) = delete;
    int open(const char* localPath);
    int take(qv_sd_ptr_t* data, unsigned count);
    int finish();

  private:
    std::string path;
    int fd = -1;
    int status = 0;
    int32_t next = 0;
    bool done = false;
};

/* Writes the pieces of a transferEEDFile answer (ReturnCode, SequenceNum,
 * EEDData each) to a new `localPath` (0444): 0 when the pieces ran 0, 1,
 * 2 ... up to a closing ReturnCode 1, else the failure (a ReturnCode above
 * 1, or 1 for no data, a gap, a bad piece, a missing close or a failed
 * write), and then no file is left. */
int writeEEDPieces(const char* localPath, qv_sd_ptr_t* data, unsigned count);

/* The partition's file into the EED area under slot `index`'s name: the
 * local path, or none. */
std::optional<std::string> TransferEEDFile(NodeSession* session, int index, const char* remoteFile);
/* Any partition file into `localFile`: 1 on success, 0 on failure. */
int TransferFile(NodeSession* session, const char* remoteFile, const char* localFile);

#endif /* SERVICERM_SEEEDCOLLECT_H */
