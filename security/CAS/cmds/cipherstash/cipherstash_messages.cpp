#include "cipherstash_messages.h"

#include <iterator>

namespace cipherstash {

namespace {

const seccmd::Text kTexts[] = {
    {1,
     "cipherstash: Lists, adds and deletes keys of a typed key file used with the\n"
     "QvSec cluster security service message security software.\n"
     "Syntax:\n"
     "\t cipherstash -l -f keyfile [-v version]\n"
     "\t cipherstash -a -f keyfile -t keytype -k [-v version] [-l]\n"
     "\t cipherstash -d -f keyfile -v version [-t keytype] [-l]\n"
     "\t cipherstash -h\n"
     "\t-a  Adds a key to the file.  Its value is read from standard input as\n"
     "\t    one line of hexadecimal digits, two per byte, at most 512 bytes.\n"
     "\t-d  Deletes the key version given with -v; the active version is kept.\n"
     "\t-f  The typed key file.\n"
     "\t-h  Prints this text.\n"
     "\t-k  With -a: the key value comes from standard input.\n"
     "\t-l  Lists the file, or with -v one version.  Key values are printed in\n"
     "\t    the clear, secret keys included: keep the output private.\n"
     "\t-t  The key type: des_cbc, des_md5, 3des_md5, aes256_md5, rsa512_sha or\n"
     "\t    rsa1024_sha, in capitals or not.\n"
     "\t-v  The key version, decimal digits.\n"},
    {2, "Key Type Name:          %1$s\n"},
    {3,
     "                        %1$s formatted message digests\n"
     "                        %2$s encryption of digests\n"},
    {4,
     "Key Type Name:          Unknown - possibly created by newer version of\n"
     "                        the cipherstash command or the msgguard library.\n"},
    {5, "Key Version Number:     %1$d\n"},
    {6, "Key Value Length:       %1$d\n"},
    {7, "==================================================\n"},
    {8, "--------------------------------------------------\n"},
    {9, "Key File Path Name:     %1$s\n"},
    {10, "Number of keys in file: %1$d\n"},
    {11, "Active Key Version:     %1$d\n"},
    {12, "Key Value:              "},
    {55,
     "2650-548 cipherstash Failure: required options not provided.  Verify\nthat the command "
     "was entered correctly, using the following usage message\nas a guide.\n"},
    {56,
     "2650-549 cipherstash Failure: The following option was specified more\nthan once:\n\t "
     "%1$s\nPlease verify that the command was issued correctly.\n"},
    {57,
     "2650-550 cipherstash Failure: The command detected an invalid option\nor a missing option "
     "argument.  Please verify that the command was issued\ncorrectly.\n"},
    {58,
     "2650-551 cipherstash Failure: The command was issued with conflicting\noptions.  The "
     "following options cannot be specified together in the same\nexecution of this "
     "command:\n\t %1$s and %2$s\nPlease verify that the command was issued correctly.\n"},
    {59,
     "2650-552 cipherstash Failure: The command detected an invalid or\nunsupported key type "
     "specification.  Please verify that the command was\nissued correctly.\n"},
    {60,
     "2650-553 cipherstash Failure: The command detected an invalid key\nversion number "
     "specification.  Please verify that the command was\nissued correctly.\n"},
    {61,
     "2650-554 cipherstash Failure: The key value is not valid.  A key value is\nan even number "
     "of hexadecimal digits, two for each byte of the key.\n"},
    {62,
     "2650-555 cipherstash Failure: The key value is larger than this command\nsupports.  A key "
     "value holds at most 512 bytes (1024 hexadecimal digits).\n"},
    {63,
     "2650-556 cipherstash Failure: An unexpected failure occurred in a\nsubroutine called by "
     "this command.  Please record the following diagnostic\ninformation:\n\t Failing routine "
     "name: %1$s\n\t Error status from failing routine: %2$d\n\t Failing routine called by: "
     "%3$s\nPlease contact your software service provider and report this information.\n"},
    {64,
     "2650-557 cipherstash Failure: The file system has no space to create or\nmodify the key "
     "file in the following directory:\n\t %1$s\nFree space in that file system and issue the "
     "command again.\n"},
    {65,
     "2650-558 cipherstash Failure: The command was not able to lock the key\nfile for exclusive "
     "use within a reasonable period of time.\nAnother process may be using the file; try the "
     "command again later.\n"},
    {66,
     "2650-559 cipherstash Failure: The following key file is corrupted or was\nwritten by a "
     "later version of the software:\n\t %1$s\n"},
    {67,
     "2650-560 cipherstash Failure: The user of this command does not have\nsufficient privilege "
     "to access the following key file:\n\t %1$s\n"},
    {68,
     "2650-561 cipherstash Failure: The following file cannot be opened or\nholds no typed "
     "keys:\n\t %1$s\n"},
    {69,
     "2650-562 cipherstash Failure: An operating system call failed for lack\nof kernel "
     "memory.\n\t Failing routine name: %1$s\n\t Error status from failing routine: %2$d\n\t "
     "Failing routine called by: %3$s\nTry the command again later.\n"},
    {70,
     "2650-563 cipherstash Failure: The key version already exists in the key\nfile.\n\t Key "
     "file path name: %1$s\n\t Requested version number: %2$d\n"},
    {71,
     "2650-564 cipherstash Failure: The key type is not the type of the keys\nin the key "
     "file.\n\t Key file path name: %1$s\n\t Requested key type: %2$s\n"},
    {72,
     "2650-565 cipherstash Failure: The version to delete is the active\nversion of the key "
     "file and cannot be deleted.\n\t Key file path name: %1$s\n\t Requested version number: "
     "%2$d\n"},
    {73,
     "2650-566 cipherstash Failure: This command could not allocate memory\nneeded to hold a "
     "typed key.\n"},
    {74,
     "2650-567 cipherstash Failure: The specified key version could not be\nfound in the key "
     "file.\n\t Key file path name: %1$s\n\t Requested version number: %2$d\n"},
};

}  // namespace

const seccmd::Messages kMessages = {"qvmss.cat", kTexts, std::size(kTexts)};

}  // namespace cipherstash
