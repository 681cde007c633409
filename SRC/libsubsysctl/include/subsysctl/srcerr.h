/* The controller's error and message codes: code -9nnn is message 0513-nnn
 * of set 3 of "src.cat".  Every code the controller and its commands use
 * is named here. */
#ifndef SUBSYSCTL_SRCERR_H
#define SUBSYSCTL_SRCERR_H

#define SRC_FIRST_ERROR (-9001)
#define SRC_LAST_ERROR (-9155)

#define SRC_DMNA (-9001)               /* controller not active */
#define SRC_BADREQ (-9002)             /* request not understood */
#define SRC_NOTROOT (-9003)            /* controller not running as superuser */
#define SRC_INOPERATIVE (-9004)        /* subsystem or group inoperative */
#define SRC_SIGNALONLY (-9005)         /* subsystem only takes signals */
#define SRC_STOPPING (-9006)           /* subsystem stopping */
#define SRC_PARMLEN (-9007)            /* options not valid */
#define SRC_NOSUBSVRTYPE (-9008)       /* subserver type not on file */
#define SRC_NOCONTINUE (-9009)         /* continuation without a new request */
#define SRC_QUEUEPROBLEM (-9010)       /* message queue problem */
#define SRC_BADRPYLEN (-9011)          /* reply length not valid */
#define SRC_NOUSERID (-9012)           /* subsystem user id not established */
#define SRC_NOPASS (-9014)             /* request not passed: socket problem */
#define SRC_NOSTART (-9015)            /* subsystem could not be started */
#define SRC_MMRY (-9016)               /* out of memory */
#define SRC_DIED_NORESTART (-9017)     /* ended abnormally, not restarted */
#define SRC_REMOTE_NOTROOT (-9018)     /* remote request not from root */
#define SRC_LOCAL_NOTAUTH (-9019)      /* local request not from root or system group */
#define SRC_RESPAWN_LIMIT (-9020)      /* respawn limit exceeded */
#define SRC_NOHOSTNAME (-9026)         /* remote host cannot name the sender */
#define SRC_NOTTRUSTED (-9027)         /* sender not in hosts.equiv */
#define SRC_NOPRIVPORT (-9028)         /* no privileged port */
#define SRC_ALREADYACTIVE (-9029)      /* subsystem already active */
#define SRC_MULTIPLE (-9031)           /* several instances: give the pid */
#define SRC_BADRETADDR (-9032)         /* return address not valid */
#define SRC_NOCOMMQUEUE (-9033)        /* communication queue not established */
#define SRC_NOPIPE (-9034)             /* pipe not established */
#define SRC_DIED_RESTART (-9035)       /* ended abnormally, restarted */
#define SRC_NOTSTARTED (-9036)         /* request not passed: subsystem not running */
#define SRC_DAEMONACTIVE (-9037)       /* controller already active */
#define SRC_USAGE_START (-9038)        /* usage of subsysstart */
#define SRC_USAGE_LS (-9039)           /* usage of subsysls */
#define SRC_USAGE_HALT (-9040)         /* usage of subsyshalt */
#define SRC_STOPREQUESTED (-9044)      /* subsystem asked to stop */
#define SRC_NOSTDIN (-9046)            /* standard input not established */
#define SRC_NOSTDOUT (-9047)           /* standard output not established */
#define SRC_NOSTDERR (-9048)           /* standard error not established */
#define SRC_USAGE_TRACEON (-9050)      /* usage of subsystraceon */
#define SRC_USAGE_TRACEOFF (-9051)     /* usage of subsystraceoff */
#define SRC_USAGE_REFRESH (-9052)      /* usage of refresh */
#define SRC_SOCK (-9053)               /* socket problem */
#define SRC_UHOST (-9054)              /* unknown host */
#define SRC_NOINET (-9055)             /* internet service not defined */
#define SRC_NORPLY (-9056)             /* no reply in time */
#define SRC_NOCOMMSOCK (-9057)         /* communication socket not established */
#define SRC_BADVERSION (-9058)         /* request version not serviced */
#define SRC_STARTED (-9059)            /* subsystem started */
#define SRC_USAGE_SUBSRVADD (-9061)    /* usage of subsrvadd */
#define SRC_SUBSYS_MUSTEXIST (-9062)   /* subsystem must exist */
#define SRC_SUBSVRTYPE_EXISTS (-9063)  /* subserver type on file */
#define SRC_SUBSVRCODE_EXISTS (-9064)  /* subsystem and code point on file */
#define SRC_SUBSVR_ADDED (-9065)       /* subserver added */
#define SRC_USAGE_NOTIFYADD (-9066)    /* usage of subsysnotifyadd */
#define SRC_NOTIFY_EXISTS (-9067)      /* notify method on file */
#define SRC_NOTIFY_ADDED (-9068)       /* notify method added */
#define SRC_USAGE_SUBSYSADD (-9069)    /* usage of subsysadd */
#define SRC_SUBSYS_ADDED (-9071)       /* subsystem added */
#define SRC_USAGE_SUBSRVCHANGE (-9072) /* usage of subsrvchange */
#define SRC_SUBSVR_CHANGED (-9073)     /* subserver changed */
#define SRC_USAGE_SUBSYSCHANGE (-9074) /* usage of subsyschange */
#define SRC_NAME_EXISTS (-9075)        /* new subsystem name on file */
#define SRC_SYNONYM_EXISTS (-9076)     /* new synonym on file */
#define SRC_SUBSYS_CHANGED (-9077)     /* subsystem changed */
#define SRC_NOMATCH (-9084)            /* no record matched */
#define SRC_NOSUBSYS (-9085)           /* subsystem not on file */
#define SRC_NOGROUP (-9086)            /* group not on file */
#define SRC_BADFSIG (-9088)            /* stop force signal not valid */
#define SRC_BADNSIG (-9089)            /* stop normal signal not valid */
#define SRC_QUIBERR (-9090)            /* object database error */
#define SRC_TRACEON_OK (-9091)         /* tracing turned on */
#define SRC_TRACEOFF_OK (-9093)        /* tracing turned off */
#define SRC_REFRESH_OK (-9095)         /* refresh done */
#define SRC_NOTIFY_NONAME (-9098)      /* notify name is no subsystem or group */
#define SRC_NOTIFYNAME_LEN (-9099)     /* notify name too long */
#define SRC_NOTIFYMETH_LEN (-9100)     /* notify method too long */
#define SRC_SUBSVRTYPE_LEN (-9101)     /* subserver type too long */
#define SRC_SUBSYSNAME_LEN (-9102)     /* subsystem name too long */
#define SRC_SYNONYM_LEN (-9103)        /* synonym too long */
#define SRC_CMDARGS_LEN (-9104)        /* subsystem argument too long (199) */
#define SRC_PATH_LEN (-9105)           /* subsystem path too long */
#define SRC_STDIN_LEN (-9108)          /* stdin path too long */
#define SRC_STDOUT_LEN (-9109)         /* stdout path too long */
#define SRC_STDERR_LEN (-9110)         /* stderr path too long */
#define SRC_GROUPNAME_LEN (-9111)      /* group name too long */
#define SRC_ARG_LEN (-9112)            /* subsystem argument too long (2400) */
#define SRC_ENV_LEN (-9113)            /* environment too long */
#define SRC_SUBSVROBJ_LEN (-9114)      /* subserver object too long */
#define SRC_HOSTNAME_LEN (-9115)       /* host name too long */
#define SRC_BADPRIORITY (-9117)        /* priority not valid */
#define SRC_BADMTYPE (-9118)           /* message type not valid */
#define SRC_NEED_SUBSYSNAME (-9119)    /* subsystem name missing */
#define SRC_NEED_PATH (-9120)          /* subsystem path missing */
#define SRC_NEED_CONTACT (-9121)       /* communication method missing */
#define SRC_NOUNIXSOCK (-9122)         /* AF_UNIX not configured */
#define SRC_REQ_LEN (-9123)            /* request data too long */
#define SRC_SUBSVR_STARTED (-9124)     /* subserver started */
#define SRC_SUBSVR_STOPPED (-9127)     /* subserver stopped */
#define SRC_NOINSTFILE (-9130)         /* instance file not created */
#define SRC_NOFILE (-9131)             /* internal file not created or updated */
#define SRC_USAGE_CONF (-9133)         /* usage of subsysconf */
#define SRC_CONF_PASSED (-9134)        /* configuration request passed */
#define SRC_AUTHFAIL (-9135)           /* user, host or password wrong */
#define SRC_TCPREFUSED (-9136)         /* remote controller refused TCP */
#define SRC_SECMETHOD (-9137)          /* security method error */
#define SRC_USERNAME_LEN (-9138)       /* user name too long */
#define SRC_PASSWORD_LEN (-9139)       /* password too long */
#define SRC_NOUSER (-9140)             /* user does not exist */
#define SRC_EXTONLY (-9141)            /* remote takes only extended requests */
#define SRC_METH_EXISTS (-9142)        /* method on file */
#define SRC_METH_NOTFOUND (-9143)      /* method not found */
#define SRC_METH_NEED_NAME (-9144)     /* method: subsystem name missing */
#define SRC_METH_NEED_ACTION (-9145)   /* method: action missing */
#define SRC_METH_NEED_PATH (-9146)     /* method: path missing */
#define SRC_METH_NAME_LEN (-9147)      /* method: subsystem name too long */
#define SRC_METH_BADACTION (-9148)     /* method: action not valid */
#define SRC_METH_PATH_LEN (-9149)      /* method: path too long */
#define SRC_METH_ARGS_LEN (-9150)      /* method: arguments too long */
#define SRC_METH_USER_LEN (-9151)      /* method: user name too long */
#define SRC_BADOPTION (-9152)          /* option not supported */
#define SRC_USAGE_METHADD (-9153)      /* usage of subsysmethadd */
#define SRC_USAGE_METHCHANGE (-9154)   /* usage of subsysmethchange */
#define SRC_USAGE_METHRM (-9155)       /* usage of subsysmethrm */

#endif
