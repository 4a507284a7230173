#include "program/bridge_main.h"

#include <errno.h>
#include <glog/logging.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "app/crash_dump.h"
#include "app/exit.h"
#include "app/ini_helper.h"
#include "app/log_source.h"
#include "app/process_state.h"
#include "app/start_param.h"
#include "app/text.h"
#include "audio/capture_audio2.h"
#include "client/client_pipes.h"
#include "client/command_reader.h"
#include "hotword/hot_word.h"
#include "platform/fd.h"
#include "platform/folders.h"
#include "platform/own_files.h"
#include "session/mic_modes.h"
#include "session/session_registry.h"
#include "speaker_id/serial_speaker.h"

#undef LOG
#define LOG(severity) SAYLOOM_LOG_AS(kLogMain, severity)

namespace ASR {

namespace {

// Never returns: every other ending (close command, pipe drop, failed result write, crash)
// comes from another thread.
[[noreturn]] void WaitForAnotherEnding() {
    for (;;) pause();
}

// The process ends through ExitProcessOnce: an ending racing on another thread waits for
// this one instead of running a second.
int EndProcess() {
    ExitProcessOnce(1);
    return 1;
}

// A logout, shutdown or Ctrl+C ends the bridge like its other endings: recordings and the log
// are flushed first, so no recording ends in half a frame. The launcher (main.cpp) blocked
// them in its first statement, so one that came during the start-up is pending for the waiting
// thread; blocked here too, before any other thread starts, for a run without the launcher.
void EndOnTerminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    // Detached on purpose: it waits for a signal as long as the process lives and ends the
    // process itself; nothing could join a thread blocked in sigwait.
    std::thread([set] {
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        LOG(INFO) << "signal " << sig << ", ending";
        EndProcess();
    }).detach();
}

}  // namespace

void InitLogging(const char* programPath) {
    google::InitGoogleLogging(programPath);
    const std::string folder = platform::ProgramDir() + "/log";
    // The log tells what was said in court and by whom: the user's alone.
    const bool created = platform::MakeOwnFolder(folder.c_str()) == 0;
    FLAGS_logfile_mode = 0600;
    // One file for every severity: the other severities get no files of their own (glog would
    // put those beside the temporary files).
    google::SetLogDestination(google::GLOG_INFO, (folder + "/AsrLog").c_str());
    google::SetLogDestination(google::GLOG_WARNING, "");
    google::SetLogDestination(google::GLOG_ERROR, "");
    google::SetLogDestination(google::GLOG_FATAL, "");
    // Only the AsrLog files in the folder: no "Sayloom.INFO" link beside them.
    google::SetLogSymlink(google::GLOG_INFO, "");
    google::SetStderrLogging(google::GLOG_INFO);
    FLAGS_logbufsecs = 0;
    FLAGS_stop_logging_if_full_disk = true;
    FLAGS_max_log_size = 100;
    // Logged once the destination is set, so the line lands in the folder it names.
    if (created) LOG(INFO) << LogText(GBK("创建日志目录：")) << folder;
}

int ReadConsoleCharacter(int fd) {
    unsigned char c = 0;
    return platform::ReadSome(fd, &c, 1) == 1 ? c : -1;
}

bool ReadAndLogStartDocument(int argc, char** argv, Json::Value& root) {
    const std::string program = argc > 0 && argv[0] ? argv[0] : "";
    if (argc < 2 || !argv[1]) {
        LOG(ERROR) << LogText(GBK("启动参数\t")) << program << " (no start document)";
        return false;
    }
    std::string error;
    const bool readable = ReadStartDocument(argv[1], root, &error);
    // Every local user can read a process's command line (/proc/<pid>/cmdline): the document,
    // credentials and all, leaves it as soon as it is read.
    std::memset(argv[1], 0, std::strlen(argv[1]));
    LOG(INFO) << LogText(GBK("启动参数\t")) << program << " " << StartDocumentForLog(root);
    if (!readable) LOG(ERROR) << "start document unusable: " << error;
    return readable;
}

bool ParseStartDocument(const Json::Value& root) {
    std::string error;
    if (StartParam::Instance().Parse(root, &error)) return true;
    LOG(ERROR) << "start document unusable: " << error;
    return false;
}

void InstallSessionHooks() {
    CommandActions actions;
    actions.closeAll = &CloseAll;
    actions.startWaveInMics = &StartWaveInMics;
    actions.uploadHotWords = [] { HotWord::Instance().UploadAsync(); };
    actions.renameMic = &RenameMic;
    SetCommandActions(std::move(actions));
}

bool LoadStartDocument(int argc, char** argv) {
    Json::Value root;
    return ReadAndLogStartDocument(argc, argv, root) && ParseStartDocument(root);
}

int RunBridge(int argc, char** argv) {
    // Console lines to a reader that has gone must not end the bridge by a signal.
    signal(SIGPIPE, SIG_IGN);
    // A file-size limit (ulimit -f) makes a recording's write fail (EFBIG), which the recording
    // reports, instead of ending the bridge.
    signal(SIGXFSZ, SIG_IGN);
    const std::string program = argc > 0 && argv[0] ? argv[0] : "Sayloom";
    InitLogging(program.c_str());
    EndOnTerminationSignals();

    Json::Value root;
    const bool readable = ReadAndLogStartDocument(argc, argv, root);
    g_bRunning = true;
    InstallCrashDump();
    LockExceptionFilter();
    if (!readable || !ParseStartDocument(root)) return EndProcess();

    StartParam& param = StartParam::Instance();
    LOG(INFO) << LogText(GBK("代理服务IP")) << ShortForLog(LogText(HideCredentials(param.ipHost)));
    IniHelper& ini = IniHelper::Instance();
    ini.Init(param.micConfigPath);
    LOG(INFO) << LogText(GBK("配置文件目录为") + ini.m_strMainIni);

    HotWord::Instance().UploadHotWords();
    g_nWaveInCount = static_cast<int32_t>(WaveInDeviceCount());

    WaitForClientPipes(param.sendPipe, param.receivePipe);
    OpenClientPipes(param.sendPipe, param.receivePipe);

    InstallSessionHooks();
    // The client renames microphones as soon as the pipes are up, while their sessions may
    // still be starting.
    MicTable::Instance().HoldRenames();
    // Both detached on purpose, as the start-up has always run them: each lives as long as
    // the process (the serial reader blocks on its port, the command reader on its pipe) and
    // the process ends through _exit, so no owner is left to join them. The command reader
    // ends the process itself when its pipe fails.
    std::thread(SerialSpeakerThread).detach();
    std::thread(CommandReaderThread).detach();

    LOG(INFO) << LogText(GBK("麦克风 模式为：")) << static_cast<int32_t>(param.micType);
    StartMics(param.micType);
    MicTable::Instance().ReleaseHeldRenames();

    const int c = ReadConsoleCharacter(STDIN_FILENO);
    if (c < 0) WaitForAnotherEnding();
    LOG(INFO) << LogText(GBK("获取到输入的字幕,进程退出：")) << static_cast<char>(c);
    return EndProcess();
}

}  // namespace ASR
