/*
 * Supplies the wording of pairforge's output, so that the command's code names a message by number
 * and passes only the values that vary. The table stays private to this file, and one exported
 * object joins it with a catalog name and an entry count. pairforge.cpp hands that object to
 * seccmd::say for each message and to seccmd::parseCounting for option errors. A changed number or
 * placeholder here therefore needs the matching change in those calls.
 */
#include "pairforge_messages.h"

#include <iterator>

namespace pairforge {

namespace {

// Numbers have gaps (5 is followed by 20, and 37 has no entry), so a number is not an array index.
// From 25 to 34 each private-file text is followed by its public-file twin, because KeyFile::msg
// adds one for the public file: a full file system gives msg(29), which is 30 and prints 2650-971.
// From 20 on, the printed code is 941 plus the number. Placeholders follow the caller's argument
// order and types: 35 takes a string, an int and a string. The default rsa1024 is also written out
// in text 1 and in main, so change them together.
const seccmd::Text kTexts[] = {
    {1,
     "pairforge: Generates keys to be used with the QvSec cluster security\n"
     "service host authentication services software.\n"
     "Syntax:\n"
     "\t pairforge { -d | -h | -i | -n } [-f] [-m method] [-p publickeyfile]\n"
     "\t           [-q privatekeyfile]\n"
     "\t-d  Shows the local host identifier token of the public key file.\n"
     "\t-f  With -n: replaces existing key files.\n"
     "\t-h  Prints this text.\n"
     "\t-i  Lists the supported key generation methods.\n"
     "\t-m  With -n: the key generation method (default rsa1024).\n"
     "\t-n  Generates a new key pair and writes both key files.\n"
     "\t-p  The public key file (default /var/qv/cfg/qv_has.pkf).\n"
     "\t-q  The private key file (default /var/qv/cfg/qv_has.qkf).\n"},
    {2,
     "pairforge: The following methods of key generation are available:\n\t -m argument value "
     "\t Description\n\t ----------------- \t -----------\n"},
    {3,
     "\t rsa512            \t RSA key generation method, 512-bit key\n\t rsa1024           \t "
     "RSA key generation method, 1024-bit key\n"},
    {4, "The default method used by this command is '%1$s'\n"},
    {5, "%1$s\n(generation method: %2$s)\n"},
    {20,
     "2650-961 pairforge Failure: required options not provided.  Verify\nthat the command was "
     "entered correctly, using the following usage message\nas a guide.\n"},
    {21,
     "2650-962 pairforge Failure: The following option was specified more\nthan once:\n\t "
     "%1$s\nPlease verify that the command was issued correctly.\n"},
    {22,
     "2650-963 pairforge Failure: The command was issued with conflicting\noptions.  The "
     "following options cannot be specified together in the same\nexecution of this "
     "command:\n\t %1$s and %2$s\nPlease verify that the command was issued correctly.\n"},
    {23,
     "2650-964 pairforge Failure: The command detected an invalid option\nor a missing option "
     "argument.  Please verify that the command was issued\ncorrectly.\n"},
    {24,
     "2650-965 pairforge Failure: The following key generation method is\nnot supported by this "
     "version of the 'pairforge' command:\n\t %1$s\nList the supported methods with 'pairforge "
     "-i'.\n"},
    {25,
     "2650-966 pairforge Failure: The private key file already exists.  Use\nthe -f option to "
     "replace it.\n"},
    {26,
     "2650-967 pairforge Failure: The public key file already exists.  Use\nthe -f option to "
     "replace it.\n"},
    {27,
     "2650-968 pairforge Failure: The user of this command does not have\nsufficient privilege "
     "to access or modify the private key file.\n"},
    {28,
     "2650-969 pairforge Failure: The user of this command does not have\nsufficient privilege "
     "to access or modify the public key file.\n"},
    {29,
     "2650-970 pairforge Failure: The file system has no space to create the\nprivate key file "
     "in the following directory:\n\t %1$s\n"},
    {30,
     "2650-971 pairforge Failure: The file system has no space to create the\npublic key file "
     "in the following directory:\n\t %1$s\n"},
    {31,
     "2650-972 pairforge Failure: A configuration problem prevents creating\nthe private key "
     "file in the following directory:\n\t %1$s\nVerify that the directory exists and can be "
     "written.\n"},
    {32,
     "2650-973 pairforge Failure: A configuration problem prevents creating\nthe public key "
     "file in the following directory:\n\t %1$s\nVerify that the directory exists and can be "
     "written.\n"},
    {33,
     "2650-974 pairforge Failure: The private key file could not be locked\nwithin a reasonable "
     "period of time.  Try the command again later.\n"},
    {34,
     "2650-975 pairforge Failure: The public key file could not be locked\nwithin a reasonable "
     "period of time.  Try the command again later.\n"},
    {35,
     "2650-976 pairforge Failure: An unexpected failure occurred in a\nsubroutine called by this "
     "command.  Please record the following diagnostic\ninformation:\n\t Failing routine name: "
     "%1$s\n\t Error status from failing routine: %2$d\n\t Failing routine called by: "
     "%3$s\nPlease contact your software service provider and report this information.\n"},
    {36,
     "2650-977 pairforge Failure: This command could not allocate memory\nneeded to store the "
     "keys.\n"},
    {38,
     "2650-979 pairforge Failure: A configuration problem prevents access to\nthe following "
     "public key file:\n\t %1$s\nVerify that the file exists and can be read.\n"},
};

}  // namespace

// The extern declaration in the included header gives this const object external linkage; without
// it, a namespace-scope const would be local to this file and pairforge.cpp would not link.
// std::size takes the count from the array itself, so an added or removed text needs no change
// here.
const seccmd::Messages kMessages = {"qvhas.cat", kTexts, std::size(kTexts)};

}  // namespace pairforge
