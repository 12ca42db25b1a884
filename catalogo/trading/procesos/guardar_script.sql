-- Una estrategia nueva nace inactiva. Si el nombre ya existe, cambia solo lo que
-- se pasa; copiado_de solo se guarda al crearla.
INSERT INTO trading_script (nombre, descripcion, codigo, intervalo_minutos, publico, activo,
                            copiado_de, creado)
VALUES (
  trim(:nombre),
  COALESCE(:descripcion, ''),
  COALESCE(:codigo, ''),
  COALESCE(:intervalo_minutos, 15),
  COALESCE(:publico, 0),
  0,
  COALESCE(trim(:copiado_de), ''),
  CAST(strftime('%s', 'now') AS INTEGER) * 1000
)
ON CONFLICT (nombre) DO UPDATE SET
  descripcion = COALESCE(:descripcion, descripcion),
  codigo = COALESCE(:codigo, codigo),
  intervalo_minutos = COALESCE(:intervalo_minutos, intervalo_minutos),
  publico = COALESCE(:publico, publico)
RETURNING id, nombre, intervalo_minutos, activo;
