/*
 * Sets up glog, reads the start document named by argv[1] into StartParam, loads the INI settings
 * from param.micConfigPath, then calls WaitForClientPipes and OpenClientPipes with the send and
 * receive pipe names and blocks reading one character from standard input. Every way out of
 * RunBridge goes through ExitProcess(1).
 */
#include "app/bridge_main.h"

#include <glog/logging.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app/exit.h"
#include "app/ini_helper.h"
#include "app/process_state.h"
#include "app/start_param.h"
#include "app/text.h"
#include "client/client_pipes.h"
#include "platform/folders.h"

namespace ASR {

void InitLogging(const char* programPath) {
    google::InitGoogleLogging(programPath);
    const std::string folder = platform::ProgramDir() + "/log";
    std::error_code ec;
    // The error_code overloads keep a failed check or creation from throwing; the log destination
    // below is set either way.
    if (!std::filesystem::exists(folder, ec)) {
        std::filesystem::create_directory(folder, ec);
        LOG(INFO) << LogText(GBK("创建日志目录：")) << folder;
    }
    google::SetLogDestination(google::GLOG_INFO, (folder + "/AsrLog").c_str());
    google::SetStderrLogging(google::GLOG_INFO);
    // Each line is flushed at once; glog counts max_log_size in megabytes.
    FLAGS_logbufsecs = 0;
    FLAGS_stop_logging_if_full_disk = true;
    FLAGS_max_log_size = 100;
}

bool LoadStartDocument(int argc, char** argv) {
    // An empty name when argv[0] is missing; it only appears in the log lines.
    const std::string program = argc > 0 && argv[0] ? argv[0] : "";
    if (argc < 2 || !argv[1]) {
        LOG(ERROR) << LogText(GBK("启动参数\t")) << program << " (no start document)";
        return false;
    }
    Json::Value root;
    std::string error;
    // The document is logged even when reading failed, so the log shows what was read; error holds
    // the reason from ReadStartDocument or from Parse.
    const bool readable = ReadStartDocument(argv[1], root, &error);
    LOG(INFO) << LogText(GBK("启动参数\t")) << program << " " << StartDocumentForLog(root);
    if (!readable || !StartParam::Instance().Parse(root, &error)) {
        LOG(ERROR) << "start document unusable: " << error;
        return false;
    }
    return true;
}

int RunBridge(int argc, char** argv) {
    InitLogging(argc > 0 && argv[0] ? argv[0] : "Sayloom");
    if (!LoadStartDocument(argc, argv)) {
        // ExitProcess returns only under a test exit hook; the return stops RunBridge from going
        // on.
        ExitProcess(1);
        return 1;
    }
    g_bRunning = true;
    StartParam& param = StartParam::Instance();
    LOG(INFO) << LogText(GBK("代理服务IP") + param.ipHost);
    IniHelper& ini = IniHelper::Instance();
    ini.Init(param.micConfigPath);
    LOG(INFO) << LogText(GBK("配置文件目录为") + ini.m_strMainIni);

    WaitForClientPipes(param.sendPipe, param.receivePipe);
    OpenClientPipes(param.sendPipe, param.receivePipe);

    // Blocks until a character or end of input arrives (c is EOF then, logged cast to char);
    // either way the process ends with 1.
    const int c = std::getchar();
    LOG(INFO) << LogText(GBK("获取到输入的字幕,进程退出：")) << static_cast<char>(c);
    ExitProcess(1);
    return 1;
}

}  // namespace ASR
