// resstopper: takes resources offline (-z: as failed).
#include "resstate.h"

int main(int argc, char** argv) {
    static const resstate::Program p{
        resstate::Command::Offline, "D:ehiI:ko:r:s:tTVz", 20,
        "Usage: To stop or bring offline one or more resources.\n"
        "  resstopper [-D<OutDelimiter>][-e][-h][-i][-I<InDelimiter>][-k][-T][-V][-z]\n"
        "               [-o <ClassName>[::<Resource Name>[::<NodeName>[::<ArgName>::<Value>]"
        "...]]]...\n"
        "               [-r <ResourceHandle>[::<ArgName>::<Value>]...]...\n"
        "               [-s <ClassName>[::<SelectionString>[::<ArgName>::<Value>]...]]...\n",
        MC_SD_USAGE_OFFLINE_ARG};
    return resstate::run(p, argc, argv);
}
