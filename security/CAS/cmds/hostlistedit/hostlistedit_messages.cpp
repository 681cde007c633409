#include "hostlistedit_messages.h"

#include <iterator>

namespace hostlistedit {

namespace {

const seccmd::Text kTexts[] = {
    {6,
     "Host Identity:                %1$s\nIdentifier Generation Method: %2$s\nIdentifier "
     "Value:\n%3$s\n--------------------\n"},
    {8, "hostlistedit: Contents of trusted host list file:\n--------------------\n"},
    {9, "hostlistedit: The following host was removed from the trusted host list:\n\t%1$s\n"},
    {39,
     "2650-980 hostlistedit Failure: The user of this command does not have\nsufficient "
     "privilege to access, or modify the contents of, the trusted host\nlist file on this "
     "system.  Run the command as the system administrator, and\nverify that the file's "
     "permissions allow it to be read and written.\n"},
    {42,
     "2650-983 hostlistedit Failure: An unexpected failure occurred in a\nsubroutine called by "
     "this command.  Please record the following diagnostic\ninformation:\n\t Failing routine "
     "name: %1$s\n\t Error status from failing routine: %2$d\n\t Failing routine called by: "
     "%3$s\nPlease contact your software service provider and report this information.\n"},
    {43,
     "2650-984 hostlistedit Failure: The command was not able to lock the trusted\nhost list "
     "file for exclusive use within a reasonable period of time.\nAnother process may be using "
     "the file; try the command again later.\n"},
    {44,
     "2650-985 hostlistedit Failure: This command could not allocate memory\nneeded to process "
     "the trusted host list file.  Try the command again\nwhen fewer processes use memory.\n"},
    {45,
     "2650-986 hostlistedit Failure: This command is unable to access the trusted\nhost list "
     "file on this system, because of a configuration problem on this\nsystem.  The failure "
     "involves the following directory name:\n\t %1$s\nVerify that the directory exists and "
     "that the file given with '-f', if any,\nis correct.\n"},
    {46,
     "2650-987 hostlistedit Failure: required options not provided.  Verify\nthat the command "
     "was entered correctly, using the following usage message\nas a guide.\n"},
    {47,
     "2650-988 hostlistedit Failure: The following option was specified more\nthan once:\n\t "
     "%1$s\nPlease verify that the command was issued correctly.\n"},
    {48,
     "2650-989 hostlistedit Failure: The following host was not found in the\ntrusted host list "
     "file:\n\t%1$s\nVerify that the correct host name was provided using the '-n' option.  If "
     "the\n'-f' option was used, verify that the correct file name was provided.\n"},
    {49,
     "2650-990 hostlistedit Failure: The command was issued with conflicting\noptions.  The "
     "following options cannot be specified together in the same\nexecution of this "
     "command:\n\t %1$s and %2$s\nPlease verify that the command was issued correctly.\n"},
    {50,
     "2650-991 hostlistedit Failure: The '%1$s' option must be specified when\nusing the '%2$s' "
     "option.\n"},
    {51,
     "2650-992 hostlistedit Failure: The following key generation method is\nnot supported by "
     "this version of the 'hostlistedit' command:\n\t %1$s\nList the supported methods with "
     "'pairforge -i'.\n"},
    {53,
     "2650-994 hostlistedit Failure: The command detected an invalid option\nor a missing "
     "option argument.  Please verify that the command was issued\ncorrectly.\n"},
    {61,
     "2650-948 hostlistedit Failure: Cannot obtain a host identifier token for\nthe local "
     "system (status %1$d).  Verify that the local host's public key\nfile exists and can be "
     "read; 'pairforge -n' creates it.\n"},
    {63,
     "2650-946 hostlistedit Failure: Cannot query the available network interfaces\nfor the "
     "local system.  Try the command again later, and verify that the\nprocess may open more "
     "files.\n"},
    {65, "hostlistedit: Created trusted host list file:\n\t%1$s\n"},
    {66, "hostlistedit: Removed trusted host list file:\n\t%1$s\n"},
    {67,
     "2650-944 hostlistedit Failure: The value provided for the host identity value\ndoes not "
     "end on a full byte boundary:\n\t%1$s\nThe value must have an even number of hexadecimal "
     "digits, two for each byte.\n"},
    {68,
     "2650-943 hostlistedit Failure: Insufficient space in file system.\nThe file system where "
     "the trusted host list file is stored has insufficient\nspace available.  The modification "
     "attempted by this command has failed.\n\tTrusted Host List File name: %1$s\nFree space in "
     "that file system or extend it, and issue the command again.\n"},
    {69,
     "hostlistedit: Displays and modifies the trusted host list file to be used\nwith the QvSec "
     "cluster security service host authentication services software.\nSyntax:\n"
     "\t hostlistedit { -a | -d | -l | -s | -h } [-f file] [-n host] [-m method]\n"
     "\t              [-p identifier]\n"
     "\t-a  Adds or replaces the entry of the host given with -n, from -m and -p.\n"
     "\t-d  Removes the entry of the host given with -n.\n"
     "\t-f  The trusted host list file (default /var/qv/cfg/qv_has.thl).\n"
     "\t-h  Prints this text.\n"
     "\t-l  Lists the entries, in the byte order of the host names.\n"
     "\t-m  The identifier's generation method: rsa512 or rsa1024, in capitals or not.\n"
     "\t-n  The host identity: a host name or an address.\n"
     "\t-p  The host identifier in hexadecimal digits, two per byte.\n"
     "\t-s  Adds every name and address of this system with the local host's\n"
     "\t    identifier, replacing their entries.\n"},
};

}  // namespace

const seccmd::Messages kMessages = {"qvhas.cat", kTexts, std::size(kTexts)};

}  // namespace hostlistedit
