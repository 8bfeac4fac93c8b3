export function App() {
  return (
    <main>
      <h1>Kestrivon PPK</h1>
    </main>
  );
}
