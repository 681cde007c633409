// resstarter: brings resources online.
#include "resstate.h"

int main(int argc, char** argv) {
    static const resstate::Program p{
        resstate::Command::Online, "D:ehiI:ko:r:s:tTV", 19,
        "Usage: To start or bring online one or more resources.\n"
        "  resstarter [-D<OutDelimiter>][-e][-h][-i][-I<InDelimiter>][-k][-T][-V]\n"
        "                [-o <ClassName>[::<Resource Name>[::<NodeName>[::<NodeList>"
        "[::<ArgName>::<Value>]...]]]]...\n"
        "                [-r <ResourceHandle>[::<NodeList>[::<ArgName>::<Value>]...]]...\n"
        "                [-s <ClassName>[::<SelectionString>[::<NodeList>[::<ArgName>::<Value>]"
        "...]]]...\n",
        MC_SD_USAGE_ONLINE_ARG};
    return resstate::run(p, argc, argv);
}
