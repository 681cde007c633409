// resclearer: resets resources out of the failed-offline state.
#include "resstate.h"

int main(int argc, char** argv) {
    static const resstate::Program p{
        resstate::Command::Reset, "D:ehiI:ko:r:s:tTV", 21,
        "Usage: To reset one or more resources which will take it out of the Failed-Offline "
        "state.\n"
        "  resclearer [-D<OutDelimiter>][-e][-h][-i][-I<InDelimiter>][-k][-T][-V]\n"
        "                [-o <ClassName>[::<Resource Name>[::<NodeName>[::<ArgName>::<Value>]"
        "...]]]...\n"
        "                [-r <ResourceHandle>[::<ArgName>::<Value>]...]...\n"
        "                [-s <ClassName>[::<SelectionString>[::<ArgName>::<Value>]...]]...\n",
        MC_SD_USAGE_RESET_ARG};
    return resstate::run(p, argc, argv);
}
