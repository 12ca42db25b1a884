-- La primera vez crea el perfil con un código aleatorio de 16 dígitos
-- hexadecimales; después cambia el nombre (y la oferta si se pasa), nunca el código.
INSERT INTO minegocio_perfil (id, nombre, oferta, codigo_qr, creado)
VALUES (
  1,
  trim(:nombre),
  COALESCE(:oferta, ''),
  lower(hex(randomblob(8))),
  CAST(strftime('%s', 'now') AS INTEGER) * 1000
)
ON CONFLICT (id) DO UPDATE SET
  nombre = excluded.nombre,
  oferta = CASE WHEN :oferta IS NULL THEN oferta ELSE excluded.oferta END
RETURNING nombre, oferta, codigo_qr;
