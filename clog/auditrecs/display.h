// The records of GetRecords answers on standard output: one table line per
// record, or with -l a block of labelled lines that also shows the detail
// fields its template defines (templates are queried once and cached).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "resclient/mc_api.h"

namespace auditrecs {

enum Column : int {
    kTime = 0,
    kSubsystem = 1,
    kSequence = 2,
    kCategory = 3,
    kTemplateId = 4,
    kMessage = 5,
    kNodeName = 6,
    kColumns = 7
};
extern const char* const kFieldNames[kColumns];

// The display width of a text in the locale (bytes when it is not valid).
size_t displayWidth(const std::string& s);

class Display {
  public:
    // `nodes`: the -n list (empty without -n).
    Display(std::vector<int> columns, bool longForm, bool headings,
            const std::vector<std::string>& nodes);
    // Widths of the table; false when a heading cannot be measured.
    bool prepare();
    void setSession(mc_sess_hndl_t s) { session_ = s; }
    // One record of an answer; false when it could not be shown.
    void record(const qv_structured_data_t* sd, const std::string& node);
    // The heading line when no record came.
    void finish();
    int status = 0;

  private:
    struct Detail {
        uint32_t type;
        std::string name;
        size_t width;
    };
    struct Template {
        bool ok = false;
        uint32_t inserts = 0;
        std::vector<Detail> details;
        size_t widest = 0;
    };
    void headingLine();
    void tableLine(const qv_structured_data_t* sd, const std::string& node);
    void longBlock(const qv_structured_data_t* sd, const std::string& node);
    const Template& templateOf(const std::string& subsystem, uint32_t id);

    std::vector<int> cols_;
    std::vector<std::string> head_;
    std::vector<size_t> headWidth_, start_, width_;
    std::string info_, error_;
    size_t maxHeading_ = 0;
    bool long_, headings_, pending_;
    bool nodesGiven_;
    std::vector<std::string> nodes_;
    bool first_ = true;
    mc_sess_hndl_t session_ = nullptr;
    std::map<std::pair<std::string, uint32_t>, Template> templates_;
};

}  // namespace auditrecs
