-- Crea el contacto o, si ya existe uno con ese canal y referencia, le cambia el
-- nombre. Sin referencia se inventa una de 12 dígitos hexadecimales.
INSERT INTO minegocio_contactos (nombre, canal, referencia, actualizado)
VALUES (
  trim(:nombre),
  COALESCE(trim(:canal), 'qr'),
  COALESCE(trim(:referencia), lower(hex(randomblob(6)))),
  CAST(strftime('%s', 'now') AS INTEGER) * 1000
)
ON CONFLICT (canal, referencia) DO UPDATE SET
  nombre = excluded.nombre
RETURNING id, nombre, canal, referencia;
