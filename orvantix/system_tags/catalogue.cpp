#include "orvantix/system_tags/catalogue.hpp"

namespace ox::system_tags {

namespace {

std::string folder(std::string_view word) { return std::string(ROOT) + std::string(word); }

Defs joined(Defs head, const Defs& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

Defs perf_defs() {
  Defs out{
      {"TempoDeResposta", "Float",
       "Tempo de resposta do Server no último minuto: atraso médio do laço de eventos (ms)"},
      {"TempoDeRespostaMaximo", "Float", "Maior atraso do laço de eventos no último minuto (ms)"},
      {"Processamento", "Float",
       "Processamento do Orvantix no último minuto (% de um núcleo do processador)"},
      {"MemoriaMB", "Float", "Memória do Orvantix, com o processo do OPC-UA Server (MB)"},
      {"ModuloMaiorUso", "String", "Módulo com maior tempo de processamento no último minuto"},
  };
  for (const auto& [key, label] : PERF_KEYS)
    out.push_back({"Modulos/" + label, "Float",
                   "Tempo de processamento do módulo no último minuto (% de um núcleo): " + key});
  return out;
}

}  // namespace

const std::string SERVER = folder("Server");
const std::string DEVICES = folder("Dispositivos");
const std::string PERF_ROOT = folder("Desempenho");
const std::string AUDIT = folder("Auditoria");
const std::string DIAG = folder("Diagnostico");
const std::string SECURITY = folder("Seguranca");
const std::string TRANSFER = folder("ExportarImportar");

const Defs SERVER_DEFS{
    {"Versao", "String", "Versão do Orvantix Server"},
    {"TempoLigado", "Int", "Tempo desde que o Server iniciou (s)"},
    {"DataHora", "String", "Data e hora do computador do Server"},
    {"Clientes", "Int", "Conexões de tempo real abertas (Studio, View, página do Server)"},
    {"SessoesView", "Int", "Sessões do Orvantix View abertas"},
    {"SessoesStudio", "Int", "Sessões do Orvantix Studio abertas"},
    {"Tags", "Int", "Tags cadastradas (sem as de sistema)"},
    {"TagCollections", "Int", "Tag Collections (com o System)"},
    {"TagsBad", "Int", "Tags com qualidade Bad"},
    {"Variaveis", "Int", "Variáveis de dispositivo"},
    {"Dispositivos", "Int", "Dispositivos cadastrados"},
    {"DispositivosConectados", "Int", "Dispositivos comunicando"},
    {"Projetos", "Int", "Projetos no Server"},
    {"CPU", "Float", "CPU usada pelo Orvantix Server (%)"},
    {"Memoria_MB", "Float", "Memória usada pelo Orvantix Server (MB)"},
    {"CPU_Computador", "Float", "CPU do computador (%)"},
    {"Memoria_Computador", "Float", "Memória do computador em uso (%)"},
    {"DiscoLivre_MB", "Float", "Espaço livre no disco da pasta data (MB)"},
    {"DiscoUsado", "Float",
     "Disco da pasta data em uso (%); aviso a partir de 90% ou com menos de 1 GB livre"},
    {"ArquivosEstragados", "Int",
     "Arquivos de configuração estragados achados na partida (detalhes na Overview e no "
     "Diagnóstico)"},
};

const Defs DEVICE_DEFS{
    {"Conectado", "Bool", "Comunicando com o equipamento"},
    {"Habilitado", "Bool", "Dispositivo habilitado"},
    {"Status", "String", "Conectado, Conectando, Sem comunicação, Desabilitado ou Parado"},
    {"Requisicoes", "Int", "Requisições feitas desde que o Server iniciou"},
    {"Erros", "Int", "Requisições com erro"},
    {"Timeouts", "Int", "Requisições sem resposta"},
    {"TempoResposta_ms", "Float", "Tempo médio de resposta (ms)"},
    {"UltimoErro", "String", "Último erro de comunicação"},
    {"Variaveis", "Int", "Variáveis do dispositivo"},
    {"VariaveisBad", "Int", "Variáveis com qualidade Bad"},
};

const std::vector<std::pair<std::string, std::string>> PERF_KEYS{
    {"devices", "Dispositivos"},
    {"tags", "Tags"},
    {"history", "TagHistory"},
    {"alarms", "Alarmes"},
    {"alarm_history", "AlarmHistory"},
    {"scripts", "Scripts"},
    {"opcua_server", "OpcUaServer"},
    {"modbus_server", "ModbusServer"},
    {"view", "View"},
    {"studio", "Studio"},
    {"server_page", "PaginaDoServer"},
    {"db", "BancoDeDados"},
    {"logs", "Registros"},
    {"system_tags", "TagsDeSistema"},
    {"redundancy", "RedundanciaVantLink"},
    {"backup", "BackupRelatorios"},
    {"audit", "Auditoria"},
    {"bg", "SegundoPlano"},
    {"perf", "Medicao"},
    {"other", "NaoIdentificado"},
};

const Defs PERF_DEFS = perf_defs();

const Defs EXT_COPY_DEFS{
    {"CopiaExterna", "Bool", "Cópia num banco de dados externo ligada"},
    {"CopiaNoAr", "Bool", "Banco da cópia externa respondendo (sem cópia: verdadeiro)"},
    {"CopiaEsperando", "Int", "Registros no VantBuffer da cópia esperando o banco"},
    {"CopiaUltimoErro", "String", "Último erro da cópia externa (vazio = nenhum)"},
};

const Defs AUDIT_DEFS = joined(
    {
        {"EventosHoje", "Int", "Eventos registrados hoje"},
        {"RecusadosHoje", "Int", "Ações recusadas hoje (sem permissão, login errado...)"},
        {"Eventos24h", "Int", "Eventos nas últimas 24 horas"},
        {"DiasGuardados", "Float", "Dias desde o evento mais antigo guardado"},
        {"Tamanho_MB", "Float", "Tamanho do arquivo da Auditoria (MB)"},
    },
    EXT_COPY_DEFS);

const Defs DIAG_DEFS = joined(
    {
        {"MensagensHoje", "Int", "Mensagens do Diagnóstico hoje"},
        {"ErrosHoje", "Int", "Mensagens de erro hoje"},
        {"MensagensPerdidas", "Int",
         "Mensagens que não puderam ser guardadas desde que o Server iniciou"},
        {"Tamanho_MB", "Float", "Tamanho do arquivo dos logs (MB)"},
    },
    EXT_COPY_DEFS);

const Defs SECURITY_DEFS{
    {"LoginLigado", "Bool", "Login ligado (desligado = acesso livre)"},
    {"UsuariosAtivos", "Int", "Usuários habilitados"},
    {"Perfis", "Int", "Perfis cadastrados"},
    {"SessoesAbertas", "Int", "Sessões de usuário abertas agora"},
};

const Defs TRANSFER_DEFS{
    {"UltimaExportacao", "String", "Data e hora da última exportação (vazio = nenhuma)"},
    {"UltimaImportacao", "String", "Data e hora da última importação (vazio = nenhuma)"},
};

}  // namespace ox::system_tags
