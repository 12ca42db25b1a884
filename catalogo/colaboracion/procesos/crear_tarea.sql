INSERT INTO colaboracion_tareas (titulo, descripcion, estado, autor, donativo, archivos,
                                 fecha, actualizada)
VALUES (
  trim(:titulo),
  COALESCE(:descripcion, ''),
  COALESCE(:estado, 'nuevo'),
  COALESCE(trim(:autor), ''),
  COALESCE(:donativo, 0),
  COALESCE(:archivos, '[]'),
  CAST(strftime('%s', 'now') AS INTEGER) * 1000,
  CAST(strftime('%s', 'now') AS INTEGER) * 1000
)
RETURNING id, titulo, estado;
