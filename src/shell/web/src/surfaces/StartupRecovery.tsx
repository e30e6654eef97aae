// The start-up recovery window's page.
export default function StartupRecovery() {
  return (
    <main class="qv-recovery">
      <h1>Qel Vask 无法启动</h1>
    </main>
  );
}
